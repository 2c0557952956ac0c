// Object identifier table of the DER codec: content octets, row number, description, extension class.
#include "velora/xder.h"

namespace {

// Each kN array is referenced by exactly one row of kXderOidTable, the row at index N, which
// stores a pointer to it and its sizeof. The arrays live in the unnamed namespace, so they have
// internal linkage and other translation units can reach these bytes only through the table. k1 to
// k3 are eight bytes each and differ only in their final byte.
const uint8_t k1[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02};  // 1.2.840.113549.2.2
const uint8_t k2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x04};  // 1.2.840.113549.2.4
const uint8_t k3[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05};  // 1.2.840.113549.2.5
// k4 is five bytes, shorter than its neighbours, so the row for it records a length of 5 through
// sizeof(k4). A comparison against any row must use that recorded length rather than a fixed
// width, because lengths in this table run from 3 to 11 bytes.
const uint8_t k4[] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};  // 1.3.14.3.2.26
// k5 to k8 share their first six bytes with k1 to k3 and differ from them at the seventh byte, so
// a match on those six bytes alone cannot tell the two groups apart.
const uint8_t k5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x02};  // 1.2.840.113549.3.2
const uint8_t k6[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x04};  // 1.2.840.113549.3.4
const uint8_t k7[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07};  // 1.2.840.113549.3.7
const uint8_t k8[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x09};  // 1.2.840.113549.3.9
// k9 to k15 reuse the five-byte layout of k4 and differ only in the last byte. Their rows are not
// in byte order: k14 ends in a larger byte than k15 yet comes first, so nothing that reads the
// table may assume the rows are sorted by identifier bytes.
const uint8_t k9[] = {0x2B, 0x0E, 0x03, 0x02, 0x06};  // 1.3.14.3.2.6
const uint8_t k10[] = {0x2B, 0x0E, 0x03, 0x02, 0x07};  // 1.3.14.3.2.7
const uint8_t k11[] = {0x2B, 0x0E, 0x03, 0x02, 0x08};  // 1.3.14.3.2.8
const uint8_t k12[] = {0x2B, 0x0E, 0x03, 0x02, 0x09};  // 1.3.14.3.2.9
const uint8_t k13[] = {0x2B, 0x0E, 0x03, 0x02, 0x0A};  // 1.3.14.3.2.10
const uint8_t k14[] = {0x2B, 0x0E, 0x03, 0x02, 0x11};  // 1.3.14.3.2.17
const uint8_t k15[] = {0x2B, 0x0E, 0x03, 0x02, 0x0F};  // 1.3.14.3.2.15
// k16 to k20 are nine bytes on the 1.2.840.113549.1.1 arc. The same arc continues much later with
// k194 to k196, so rows for related identifiers are not always adjacent; position follows row
// number, not arc.
const uint8_t k16[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};  // 1.2.840.113549.1.1.1
const uint8_t k17[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02};  // 1.2.840.113549.1.1.2
const uint8_t k18[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x03};  // 1.2.840.113549.1.1.3
const uint8_t k19[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04};  // 1.2.840.113549.1.1.4
const uint8_t k20[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};  // 1.2.840.113549.1.1.5
// k21 to k23 are the only identifiers under 1.2.840.113549.1.5 in the table. Their last bytes are
// not consecutive, and the values between them have no rows.
const uint8_t k21[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x01};  // 1.2.840.113549.1.5.1
const uint8_t k22[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x03};  // 1.2.840.113549.1.5.3
const uint8_t k23[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0A};  // 1.2.840.113549.1.5.10
// k24 is eight bytes, and those bytes are exactly the first eight bytes of each of k25 to k30. A
// test that only checks whether a decoded identifier starts with a row's bytes would report row 24
// for all six children; comparing both length and bytes keeps the parent and its children apart.
const uint8_t k24[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};  // 1.2.840.113549.1.7
const uint8_t k25[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};  // 1.2.840.113549.1.7.1
const uint8_t k26[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};  // 1.2.840.113549.1.7.2
const uint8_t k27[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};  // 1.2.840.113549.1.7.3
const uint8_t k28[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x04};  // 1.2.840.113549.1.7.4
const uint8_t k29[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x05};  // 1.2.840.113549.1.7.5
const uint8_t k30[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};  // 1.2.840.113549.1.7.6
// k31 to k40 map to rows 31 to 40 under 1.2.840.113549.1.9. k31 to k39 end in consecutive bytes
// while k40 skips ahead, and more identifiers on this arc appear much later as k168 to k172 and
// k179 to k182.
const uint8_t k31[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};  // 1.2.840.113549.1.9.1
const uint8_t k32[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x02};  // 1.2.840.113549.1.9.2
const uint8_t k33[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};  // 1.2.840.113549.1.9.3
const uint8_t k34[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};  // 1.2.840.113549.1.9.4
const uint8_t k35[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};  // 1.2.840.113549.1.9.5
const uint8_t k36[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06};  // 1.2.840.113549.1.9.6
const uint8_t k37[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x07};  // 1.2.840.113549.1.9.7
const uint8_t k38[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x08};  // 1.2.840.113549.1.9.8
const uint8_t k39[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x09};  // 1.2.840.113549.1.9.9
const uint8_t k40[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x0F};  // 1.2.840.113549.1.9.15
// k41 to k47 use the shortest length in the table, three bytes each. More attribute types on this
// arc sit at the end of the file as k261 to k272 instead of being inserted here, which leaves
// every existing row number unchanged.
const uint8_t k41[] = {0x55, 0x04, 0x03};  // 2.5.4.3
const uint8_t k42[] = {0x55, 0x04, 0x06};  // 2.5.4.6
const uint8_t k43[] = {0x55, 0x04, 0x07};  // 2.5.4.7
const uint8_t k44[] = {0x55, 0x04, 0x08};  // 2.5.4.8
const uint8_t k45[] = {0x55, 0x04, 0x0A};  // 2.5.4.10
const uint8_t k46[] = {0x55, 0x04, 0x0B};  // 2.5.4.11
const uint8_t k47[] = {0x55, 0x04, 0x2E};  // 2.5.4.46
// k48 is ten bytes and shares its first nine bytes with k98 and k99, which come much later. The
// three differ only in the final byte, so a comparison has to reach the last byte before it can
// choose among rows 48, 98 and 99.
const uint8_t k48[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19};  // 0.9.2342.19200300.100.1.25
// k49 to k53 share an eight-byte prefix and differ in the last byte. Their first seven bytes also
// begin k63 to k78, k152, k175 to k178 and k260, which all differ from this group at the eighth
// byte.
const uint8_t k49[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x02, 0x01};  // 2.16.840.1.113730.2.1
const uint8_t k50[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x02, 0x02};  // 2.16.840.1.113730.2.2
const uint8_t k51[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x02, 0x03};  // 2.16.840.1.113730.2.3
const uint8_t k52[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x02, 0x04};  // 2.16.840.1.113730.2.4
const uint8_t k53[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x02, 0x05};  // 2.16.840.1.113730.2.5
// k54 to k59 are nine bytes each under 2.16.840.1.101.2.1.1, and their final arcs run out of
// order, with 12 before 2 and 20 before 19. k153 later adds one more identifier to this arc.
const uint8_t k54[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x02, 0x01, 0x01, 0x0C};  // 2.16.840.1.101.2.1.1.12
const uint8_t k55[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x02, 0x01, 0x01, 0x02};  // 2.16.840.1.101.2.1.1.2
const uint8_t k56[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x02, 0x01, 0x01, 0x14};  // 2.16.840.1.101.2.1.1.20
const uint8_t k57[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x02, 0x01, 0x01, 0x13};  // 2.16.840.1.101.2.1.1.19
const uint8_t k58[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x02, 0x01, 0x01, 0x0A};  // 2.16.840.1.101.2.1.1.10
const uint8_t k59[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x02, 0x01, 0x01, 0x16};  // 2.16.840.1.101.2.1.1.22
const uint8_t k60[] = {0x60, 0x86, 0x48, 0xD8, 0x6A, 0x01, 0x01};  // 2.16.840.11370.1.1
const uint8_t k61[] = {0x60, 0x86, 0x48, 0xD8, 0x6A, 0x01, 0x02};  // 2.16.840.11370.1.2
const uint8_t k62[] = {0x60, 0x86, 0x48, 0xD8, 0x6A, 0x01, 0x03};  // 2.16.840.11370.1.3
// k63 to k77, and later k177 and k178, are nine bytes under 2.16.840.1.113730.1 with last bytes
// counting up by one. In the table their last column switches between 1 and 2 in short runs, so
// that value is set row by row and cannot be inferred from the arc.
const uint8_t k63[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x01};  // 2.16.840.1.113730.1.1
const uint8_t k64[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x02};  // 2.16.840.1.113730.1.2
const uint8_t k65[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x03};  // 2.16.840.1.113730.1.3
const uint8_t k66[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x04};  // 2.16.840.1.113730.1.4
const uint8_t k67[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x05};  // 2.16.840.1.113730.1.5
const uint8_t k68[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x06};  // 2.16.840.1.113730.1.6
const uint8_t k69[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x07};  // 2.16.840.1.113730.1.7
const uint8_t k70[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x08};  // 2.16.840.1.113730.1.8
const uint8_t k71[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x09};  // 2.16.840.1.113730.1.9
const uint8_t k72[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x0A};  // 2.16.840.1.113730.1.10
const uint8_t k73[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x0B};  // 2.16.840.1.113730.1.11
const uint8_t k74[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x0C};  // 2.16.840.1.113730.1.12
const uint8_t k75[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x0D};  // 2.16.840.1.113730.1.13
const uint8_t k76[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x0E};  // 2.16.840.1.113730.1.14
const uint8_t k77[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x0F};  // 2.16.840.1.113730.1.15
// k78 is the only identifier under 2.16.840.1.113730.4 in the table. Its row carries 1 in the last
// column, like the 2.5.29 rows that follow.
const uint8_t k78[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x04, 0x01};  // 2.16.840.1.113730.4.1
// k79 to k92 and k94 to k96 are three-byte identifiers under 2.5.29, and each of their rows has 1
// or 2 in the last column. Together with k60 to k78, k93, k135 and k178, these are the only rows
// where that column is not 0.
const uint8_t k79[] = {0x55, 0x1D, 0x09};  // 2.5.29.9
const uint8_t k80[] = {0x55, 0x1D, 0x0E};  // 2.5.29.14
const uint8_t k81[] = {0x55, 0x1D, 0x0F};  // 2.5.29.15
const uint8_t k82[] = {0x55, 0x1D, 0x10};  // 2.5.29.16
const uint8_t k83[] = {0x55, 0x1D, 0x11};  // 2.5.29.17
const uint8_t k84[] = {0x55, 0x1D, 0x12};  // 2.5.29.18
const uint8_t k85[] = {0x55, 0x1D, 0x13};  // 2.5.29.19
const uint8_t k86[] = {0x55, 0x1D, 0x1E};  // 2.5.29.30
const uint8_t k87[] = {0x55, 0x1D, 0x1F};  // 2.5.29.31
const uint8_t k88[] = {0x55, 0x1D, 0x20};  // 2.5.29.32
const uint8_t k89[] = {0x55, 0x1D, 0x21};  // 2.5.29.33
// k90 and k91 are out of byte order: k90 ends one higher than k91, so row 90 holds the later
// identifier. Swapping them to sort the table would renumber both rows and change what any stored
// row number refers to.
const uint8_t k90[] = {0x55, 0x1D, 0x24};  // 2.5.29.36
const uint8_t k91[] = {0x55, 0x1D, 0x23};  // 2.5.29.35
const uint8_t k92[] = {0x55, 0x1D, 0x25};  // 2.5.29.37
// k93 is eight bytes and sits among the 2.5.29 rows; like the rows around it, its row carries 2 in
// the last column. Its first six bytes also begin k128 to k151.
const uint8_t k93[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};  // 1.3.6.1.5.5.7.1.1
// k94 to k96 resume the 2.5.29 arc after k93. Their final arcs 20, 21 and 24 fall between those of
// k85 and k86, so the 2.5.29 group is split by k93 and is not sorted within itself.
const uint8_t k94[] = {0x55, 0x1D, 0x14};  // 2.5.29.20
const uint8_t k95[] = {0x55, 0x1D, 0x15};  // 2.5.29.21
const uint8_t k96[] = {0x55, 0x1D, 0x18};  // 2.5.29.24
const uint8_t k97[] = {0x55, 0x08, 0x01, 0x01};  // 2.5.8.1.1
// k98 and k99 reuse the nine-byte stem of k48 and differ from it only in the tenth byte. Rows 48,
// 98 and 99 are the only rows that start with that stem.
const uint8_t k98[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01};  // 0.9.2342.19200300.100.1.1
const uint8_t k99[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x03};  // 0.9.2342.19200300.100.1.3
// k100 is eight bytes, and its bytes begin every identifier from k101 to k123 and from k154 to
// k167. A prefix test alone would therefore report row 100 for all of them.
const uint8_t k100[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C};  // 1.2.840.113549.1.12
// k101 to k105 are nine bytes, and each one is a prefix of later, longer identifiers: k101 of k154
// to k159, k102 of k109, k103 of k110 to k112 and of k160 and k161, k104 of k113 and k114, and
// k105 of k106 to k108.
const uint8_t k101[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};  // 1.2.840.113549.1.12.1
const uint8_t k102[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x02};  // 1.2.840.113549.1.12.2
const uint8_t k103[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x03};  // 1.2.840.113549.1.12.3
const uint8_t k104[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x04};  // 1.2.840.113549.1.12.4
const uint8_t k105[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05};  // 1.2.840.113549.1.12.5
// k106 to k108 are ten-byte children of k105 whose final arcs run 1, 3, 2, so row order and byte
// order differ here. k106, k107 and k108 are in turn the prefixes of k115 to k119, k123, and k120
// to k122.
const uint8_t k106[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x01};  // 1.2.840.113549.1.12.5.1
const uint8_t k107[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x03};  // 1.2.840.113549.1.12.5.3
const uint8_t k108[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x02};  // 1.2.840.113549.1.12.5.2
// k109 to k114 are ten-byte children of k102, k103 and k104, grouped by their parent. k160 and
// k161 add two more children of k103 much further down.
const uint8_t k109[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x02, 0x01};  // 1.2.840.113549.1.12.2.1
const uint8_t k110[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x03, 0x01};  // 1.2.840.113549.1.12.3.1
const uint8_t k111[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x03, 0x02};  // 1.2.840.113549.1.12.3.2
const uint8_t k112[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x03, 0x03};  // 1.2.840.113549.1.12.3.3
const uint8_t k113[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x04, 0x01};  // 1.2.840.113549.1.12.4.1
const uint8_t k114[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x04, 0x02};  // 1.2.840.113549.1.12.4.2
// k115 to k123 are eleven bytes, the longest length in the table, shared only with k127, k162 to
// k167 and k179 to k182. They lie three levels below k100, so three shorter rows in the table are
// prefixes of each of them.
const uint8_t k115[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x01, 0x01};  // 1.2.840.113549.1.12.5.1.1
const uint8_t k116[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x01, 0x02};  // 1.2.840.113549.1.12.5.1.2
const uint8_t k117[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x01, 0x03};  // 1.2.840.113549.1.12.5.1.3
const uint8_t k118[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x01, 0x04};  // 1.2.840.113549.1.12.5.1.4
const uint8_t k119[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x01, 0x05};  // 1.2.840.113549.1.12.5.1.5
const uint8_t k120[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x02, 0x01};  // 1.2.840.113549.1.12.5.2.1
const uint8_t k121[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x02, 0x02};  // 1.2.840.113549.1.12.5.2.2
const uint8_t k122[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x02, 0x03};  // 1.2.840.113549.1.12.5.2.3
const uint8_t k123[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x05, 0x03, 0x01};  // 1.2.840.113549.1.12.5.3.1
// k124 and k125 are seven bytes. They share their first four bytes with the rows under
// 1.2.840.10045 and 1.2.840.10046 further down and differ from them at the fifth byte.
const uint8_t k124[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};  // 1.2.840.10040.4.1
const uint8_t k125[] = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};  // 1.2.840.10040.4.3
// k126 joins the five-byte group of k4 and k9 to k15, as k189 does later. Members of that group
// are spread across three separate runs of rows.
const uint8_t k126[] = {0x2B, 0x0E, 0x03, 0x02, 0x1B};  // 1.3.14.3.2.27
// k127 is eleven bytes. It shares its first six bytes with the 2.16.840.1.113730 rows and differs
// at the seventh, so it has to be matched over its full length.
const uint8_t k127[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x45, 0x01, 0x07, 0x01, 0x01};  // 2.16.840.1.113733.1.7.1.1
// k128 and k129 open the long run of eight- and nine-byte identifiers under 1.3.6.1.5.5.7. Within
// that run, the seventh byte separates the sub-arcs 2, 48, 5 and 3 named in the trailing comments.
const uint8_t k128[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01};  // 1.3.6.1.5.5.7.2.1
const uint8_t k129[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02};  // 1.3.6.1.5.5.7.2.2
// k130 is eight bytes and forms the leading part of each of k131 to k137, which are nine bytes. As
// with k24 and k100, only a comparison that includes the length keeps row 130 from matching its
// children.
const uint8_t k130[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};  // 1.3.6.1.5.5.7.48.1
const uint8_t k131[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};  // 1.3.6.1.5.5.7.48.1.1
const uint8_t k132[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02};  // 1.3.6.1.5.5.7.48.1.2
const uint8_t k133[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x03};  // 1.3.6.1.5.5.7.48.1.3
const uint8_t k134[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x04};  // 1.3.6.1.5.5.7.48.1.4
// k135's row is the only row from 97 through 177 with a nonzero last column; it holds 2.
const uint8_t k135[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x05};  // 1.3.6.1.5.5.7.48.1.5
const uint8_t k136[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x06};  // 1.3.6.1.5.5.7.48.1.6
const uint8_t k137[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x07};  // 1.3.6.1.5.5.7.48.1.7
// k138 to k145 are nine bytes, split by their eighth byte into six identifiers under 5.1 and two
// under 5.2. They map in order to rows 138 to 145.
const uint8_t k138[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x05, 0x01, 0x01};  // 1.3.6.1.5.5.7.5.1.1
const uint8_t k139[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x05, 0x01, 0x02};  // 1.3.6.1.5.5.7.5.1.2
const uint8_t k140[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x05, 0x01, 0x03};  // 1.3.6.1.5.5.7.5.1.3
const uint8_t k141[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x05, 0x01, 0x04};  // 1.3.6.1.5.5.7.5.1.4
const uint8_t k142[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x05, 0x01, 0x05};  // 1.3.6.1.5.5.7.5.1.5
const uint8_t k143[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x05, 0x01, 0x06};  // 1.3.6.1.5.5.7.5.1.6
const uint8_t k144[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x05, 0x02, 0x01};  // 1.3.6.1.5.5.7.5.2.1
const uint8_t k145[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x05, 0x02, 0x02};  // 1.3.6.1.5.5.7.5.2.2
// k146 to k151 are eight bytes. Their final arcs jump from 4 to 8, so rows 149 and 150 are
// adjacent while their identifiers are not.
const uint8_t k146[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};  // 1.3.6.1.5.5.7.3.1
const uint8_t k147[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};  // 1.3.6.1.5.5.7.3.2
const uint8_t k148[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x03};  // 1.3.6.1.5.5.7.3.3
const uint8_t k149[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x04};  // 1.3.6.1.5.5.7.3.4
const uint8_t k150[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08};  // 1.3.6.1.5.5.7.3.8
const uint8_t k151[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};  // 1.3.6.1.5.5.7.3.9
const uint8_t k152[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x06, 0x01};  // 2.16.840.1.113730.6.1
// k153 returns to the arc of k54 to k59 but takes the next free row number instead of a slot next
// to those siblings.
const uint8_t k153[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x02, 0x01, 0x01, 0x04};  // 2.16.840.1.101.2.1.1.4
// k154 to k159 are the ten-byte children of k101, with last bytes counting from 1 to 6, and they
// map one for one to rows 154 to 159.
const uint8_t k154[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x01};  // 1.2.840.113549.1.12.1.1
const uint8_t k155[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x02};  // 1.2.840.113549.1.12.1.2
const uint8_t k156[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x03};  // 1.2.840.113549.1.12.1.3
const uint8_t k157[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x04};  // 1.2.840.113549.1.12.1.4
const uint8_t k158[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x05};  // 1.2.840.113549.1.12.1.5
const uint8_t k159[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x06};  // 1.2.840.113549.1.12.1.6
const uint8_t k160[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x03, 0x04};  // 1.2.840.113549.1.12.3.4
const uint8_t k161[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x03, 0x05};  // 1.2.840.113549.1.12.3.5
const uint8_t k162[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x01};  // 1.2.840.113549.1.12.10.1.1
const uint8_t k163[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};  // 1.2.840.113549.1.12.10.1.2
const uint8_t k164[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};  // 1.2.840.113549.1.12.10.1.3
const uint8_t k165[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x04};  // 1.2.840.113549.1.12.10.1.4
const uint8_t k166[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x05};  // 1.2.840.113549.1.12.10.1.5
const uint8_t k167[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x06};  // 1.2.840.113549.1.12.10.1.6
// k168 to k170 are ten bytes, one level below 1.9.22 and 1.9.23. k171 and k172 are nine-byte
// siblings of k31 to k40 that were placed far from them.
const uint8_t k168[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};  // 1.2.840.113549.1.9.22.1
const uint8_t k169[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x02};  // 1.2.840.113549.1.9.22.2
const uint8_t k170[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x17, 0x01};  // 1.2.840.113549.1.9.23.1
const uint8_t k171[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};  // 1.2.840.113549.1.9.20
const uint8_t k172[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};  // 1.2.840.113549.1.9.21
const uint8_t k173[] = {0x02, 0x05, 0x1D, 0x0F};  // 0.2.5.29.15
// k174 is seven bytes and is the only row under 1.2.840.10046.
const uint8_t k174[] = {0x2A, 0x86, 0x48, 0xCE, 0x3E, 0x02, 0x01};  // 1.2.840.10046.2.1
// k175 and k176 return to the 2.16.840.1.113730 stem. k176 is ten bytes, one more than its
// neighbours, and k260 near the end is the second identifier under 113730.7 beside k175.
const uint8_t k175[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x07, 0x01};  // 2.16.840.1.113730.7.1
const uint8_t k176[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x05, 0x01, 0x01};  // 2.16.840.1.113730.5.1.1
// k177 and k178 extend the k63 to k77 run with final arcs 16 and 17. Row 178, which holds 2, is
// the last row in the table with a nonzero final column.
const uint8_t k177[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x10};  // 2.16.840.1.113730.1.16
const uint8_t k178[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x11};  // 2.16.840.1.113730.1.17
// k179 to k182 are eleven bytes under 1.2.840.113549.1.9.16. The tenth byte splits them into three
// identifiers under 16.3 and one under 16.2.
const uint8_t k179[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x05};  // 1.2.840.113549.1.9.16.3.5
const uint8_t k180[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x06};  // 1.2.840.113549.1.9.16.3.6
const uint8_t k181[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x07};  // 1.2.840.113549.1.9.16.3.7
const uint8_t k182[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0B};  // 1.2.840.113549.1.9.16.2.11
// k183 to k188 are nine bytes under 2.16.840.1.101.3.4.1. The key-wrap identifiers on the same arc
// are appended later as k197 to k199 rather than placed among these.
const uint8_t k183[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x01};  // 2.16.840.1.101.3.4.1.1
const uint8_t k184[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};  // 2.16.840.1.101.3.4.1.2
const uint8_t k185[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x15};  // 2.16.840.1.101.3.4.1.21
const uint8_t k186[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16};  // 2.16.840.1.101.3.4.1.22
const uint8_t k187[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x29};  // 2.16.840.1.101.3.4.1.41
const uint8_t k188[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};  // 2.16.840.1.101.3.4.1.42
// k189 is one more member of the five-byte group of k4, placed at the next free row after the AES
// rows.
const uint8_t k189[] = {0x2B, 0x0E, 0x03, 0x02, 0x0C};  // 1.3.14.3.2.12
// k190 is nine bytes. It shares its first three bytes with k128 to k151 and differs at the fourth,
// while it already differs from the 1.3.14 and 1.3.132 rows at the second byte.
const uint8_t k190[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x10, 0x04};  // 1.3.6.1.4.1.311.16.4
// k191 to k193 are nine bytes. They share their first seven bytes with k183 to k188 and differ at
// the eighth, which selects sub-arc 2 instead of 1.
const uint8_t k191[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};  // 2.16.840.1.101.3.4.2.1
const uint8_t k192[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};  // 2.16.840.1.101.3.4.2.2
const uint8_t k193[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};  // 2.16.840.1.101.3.4.2.3
// k194 to k196 continue the nine-byte arc of k16 to k20. Their final arcs skip from 5 to 11, and
// the identifiers in that gap have no rows.
const uint8_t k194[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};  // 1.2.840.113549.1.1.11
const uint8_t k195[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};  // 1.2.840.113549.1.1.12
const uint8_t k196[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};  // 1.2.840.113549.1.1.13
// k197 to k199 are the third run on 2.16.840.1.101.3.4.1, with final arcs 5, 25 and 45. Rows 197
// to 199 follow the SHA-2 rows, not the other AES rows.
const uint8_t k197[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x05};  // 2.16.840.1.101.3.4.1.5
const uint8_t k198[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x19};  // 2.16.840.1.101.3.4.1.25
const uint8_t k199[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2D};  // 2.16.840.1.101.3.4.1.45
// k200 and k201 are seven bytes under 1.2.840.10045, at sub-arcs 2 and 4. k202 onward use the same
// stem with sub-arc 3 and one more level.
const uint8_t k200[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};  // 1.2.840.10045.2.1
const uint8_t k201[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x01};  // 1.2.840.10045.4.1
// k202 to k208 are eight bytes with consecutive last bytes, one row each. An identifier has to
// match all eight bytes to land on one of rows 202 to 208.
const uint8_t k202[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};  // 1.2.840.10045.3.1.1
const uint8_t k203[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x02};  // 1.2.840.10045.3.1.2
const uint8_t k204[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x03};  // 1.2.840.10045.3.1.3
const uint8_t k205[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x04};  // 1.2.840.10045.3.1.4
const uint8_t k206[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x05};  // 1.2.840.10045.3.1.5
const uint8_t k207[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x06};  // 1.2.840.10045.3.1.6
const uint8_t k208[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};  // 1.2.840.10045.3.1.7
const uint8_t k209[] = {0x2B, 0x81, 0x04, 0x00, 0x06};  // 1.3.132.0.6
const uint8_t k210[] = {0x2B, 0x81, 0x04, 0x00, 0x07};  // 1.3.132.0.7
const uint8_t k211[] = {0x2B, 0x81, 0x04, 0x00, 0x1C};  // 1.3.132.0.28
const uint8_t k212[] = {0x2B, 0x81, 0x04, 0x00, 0x1D};  // 1.3.132.0.29
const uint8_t k213[] = {0x2B, 0x81, 0x04, 0x00, 0x09};  // 1.3.132.0.9
const uint8_t k214[] = {0x2B, 0x81, 0x04, 0x00, 0x08};  // 1.3.132.0.8
const uint8_t k215[] = {0x2B, 0x81, 0x04, 0x00, 0x1E};  // 1.3.132.0.30
const uint8_t k216[] = {0x2B, 0x81, 0x04, 0x00, 0x1F};  // 1.3.132.0.31
const uint8_t k217[] = {0x2B, 0x81, 0x04, 0x00, 0x20};  // 1.3.132.0.32
const uint8_t k218[] = {0x2B, 0x81, 0x04, 0x00, 0x21};  // 1.3.132.0.33
const uint8_t k219[] = {0x2B, 0x81, 0x04, 0x00, 0x0A};  // 1.3.132.0.10
const uint8_t k220[] = {0x2B, 0x81, 0x04, 0x00, 0x22};  // 1.3.132.0.34
const uint8_t k221[] = {0x2B, 0x81, 0x04, 0x00, 0x23};  // 1.3.132.0.35
// k222 to k241 are twenty eight-byte identifiers with consecutive last bytes, mapped to rows 222
// to 241. They differ from k202 to k208 only at the seventh byte.
const uint8_t k222[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x01};  // 1.2.840.10045.3.0.1
const uint8_t k223[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x02};  // 1.2.840.10045.3.0.2
const uint8_t k224[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x03};  // 1.2.840.10045.3.0.3
const uint8_t k225[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x04};  // 1.2.840.10045.3.0.4
const uint8_t k226[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x05};  // 1.2.840.10045.3.0.5
const uint8_t k227[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x06};  // 1.2.840.10045.3.0.6
const uint8_t k228[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x07};  // 1.2.840.10045.3.0.7
const uint8_t k229[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x08};  // 1.2.840.10045.3.0.8
const uint8_t k230[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x09};  // 1.2.840.10045.3.0.9
const uint8_t k231[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x0A};  // 1.2.840.10045.3.0.10
const uint8_t k232[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x0B};  // 1.2.840.10045.3.0.11
const uint8_t k233[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x0C};  // 1.2.840.10045.3.0.12
const uint8_t k234[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x0D};  // 1.2.840.10045.3.0.13
const uint8_t k235[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x0E};  // 1.2.840.10045.3.0.14
const uint8_t k236[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x0F};  // 1.2.840.10045.3.0.15
const uint8_t k237[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x10};  // 1.2.840.10045.3.0.16
const uint8_t k238[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x11};  // 1.2.840.10045.3.0.17
const uint8_t k239[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x12};  // 1.2.840.10045.3.0.18
const uint8_t k240[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x13};  // 1.2.840.10045.3.0.19
const uint8_t k241[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x00, 0x14};  // 1.2.840.10045.3.0.20
const uint8_t k242[] = {0x2B, 0x81, 0x04, 0x00, 0x04};  // 1.3.132.0.4
const uint8_t k243[] = {0x2B, 0x81, 0x04, 0x00, 0x05};  // 1.3.132.0.5
const uint8_t k244[] = {0x2B, 0x81, 0x04, 0x00, 0x16};  // 1.3.132.0.22
const uint8_t k245[] = {0x2B, 0x81, 0x04, 0x00, 0x17};  // 1.3.132.0.23
const uint8_t k246[] = {0x2B, 0x81, 0x04, 0x00, 0x01};  // 1.3.132.0.1
const uint8_t k247[] = {0x2B, 0x81, 0x04, 0x00, 0x02};  // 1.3.132.0.2
const uint8_t k248[] = {0x2B, 0x81, 0x04, 0x00, 0x0F};  // 1.3.132.0.15
const uint8_t k249[] = {0x2B, 0x81, 0x04, 0x00, 0x18};  // 1.3.132.0.24
const uint8_t k250[] = {0x2B, 0x81, 0x04, 0x00, 0x19};  // 1.3.132.0.25
const uint8_t k251[] = {0x2B, 0x81, 0x04, 0x00, 0x1A};  // 1.3.132.0.26
const uint8_t k252[] = {0x2B, 0x81, 0x04, 0x00, 0x1B};  // 1.3.132.0.27
const uint8_t k253[] = {0x2B, 0x81, 0x04, 0x00, 0x03};  // 1.3.132.0.3
const uint8_t k254[] = {0x2B, 0x81, 0x04, 0x00, 0x10};  // 1.3.132.0.16
const uint8_t k255[] = {0x2B, 0x81, 0x04, 0x00, 0x11};  // 1.3.132.0.17
const uint8_t k256[] = {0x2B, 0x81, 0x04, 0x00, 0x24};  // 1.3.132.0.36
const uint8_t k257[] = {0x2B, 0x81, 0x04, 0x00, 0x25};  // 1.3.132.0.37
const uint8_t k258[] = {0x2B, 0x81, 0x04, 0x00, 0x26};  // 1.3.132.0.38
const uint8_t k259[] = {0x2B, 0x81, 0x04, 0x00, 0x27};  // 1.3.132.0.39
// k260 sits under 2.16.840.1.113730.7 beside k175 but takes row 260, so the two siblings are 85
// rows apart.
const uint8_t k260[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x07, 0x02};  // 2.16.840.1.113730.7.2
// k261 to k272 are three-byte 2.5.4 identifiers that extend k41 to k47. Their final arcs
// interleave with the earlier run: 4 and 5 here fall between the 3 and 6 of k41 and k42.
const uint8_t k261[] = {0x55, 0x04, 0x04};  // 2.5.4.4
const uint8_t k262[] = {0x55, 0x04, 0x05};  // 2.5.4.5
const uint8_t k263[] = {0x55, 0x04, 0x09};  // 2.5.4.9
const uint8_t k264[] = {0x55, 0x04, 0x0C};  // 2.5.4.12
const uint8_t k265[] = {0x55, 0x04, 0x10};  // 2.5.4.16
const uint8_t k266[] = {0x55, 0x04, 0x11};  // 2.5.4.17
const uint8_t k267[] = {0x55, 0x04, 0x12};  // 2.5.4.18
const uint8_t k268[] = {0x55, 0x04, 0x2A};  // 2.5.4.42
const uint8_t k269[] = {0x55, 0x04, 0x2B};  // 2.5.4.43
const uint8_t k270[] = {0x55, 0x04, 0x2C};  // 2.5.4.44
const uint8_t k271[] = {0x55, 0x04, 0x33};  // 2.5.4.51
const uint8_t k272[] = {0x55, 0x04, 0x41};  // 2.5.4.65
// k273 to k275 are eight bytes and share the seven-byte stem of k5 to k8, with final arcs 51 to
// 53.
const uint8_t k273[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x33};  // 1.2.840.113549.3.51
const uint8_t k274[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x34};  // 1.2.840.113549.3.52
const uint8_t k275[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x35};  // 1.2.840.113549.3.53
// k276 is the last array and an eight-byte sibling of k1 to k3. With row 0 added, its 276 arrays
// give the 277 rows declared below.
const uint8_t k276[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x06};  // 1.2.840.113549.2.6

}  // namespace

// Row i holds ki, its sizeof and the row number i, so index and row number agree for every row.
// Row 0 alone has a null pointer and length 0, so callers must check length before reading its
// bytes. The size 277 counts row 0 plus k1 to k276: excess initializers fail to compile, and a
// larger size zero-fills trailing rows. sizeof gives byte counts only because each kN is a uint8_t
// array, and a namespace-scope const object has internal linkage unless a visible extern
// declaration gives it external linkage.
const oid_entry kXderOidTable[277] = {
    {nullptr, 0, 0, "Unknown OID", 0},
    {k1, sizeof(k1), 1, "MD2", 0},
    {k2, sizeof(k2), 2, "MD4", 0},
    {k3, sizeof(k3), 3, "MD5", 0},
    {k4, sizeof(k4), 4, "SHA-1", 0},
    {k5, sizeof(k5), 5, "RC2-CBC", 0},
    {k6, sizeof(k6), 6, "RC4", 0},
    {k7, sizeof(k7), 7, "DES-EDE3-CBC", 0},
    {k8, sizeof(k8), 8, "RC5-CBCPad", 0},
    {k9, sizeof(k9), 9, "DES-ECB", 0},
    {k10, sizeof(k10), 10, "DES-CBC", 0},
    {k11, sizeof(k11), 11, "DES-OFB", 0},
    {k12, sizeof(k12), 12, "DES-CFB", 0},
    {k13, sizeof(k13), 13, "DES-MAC", 0},
    {k14, sizeof(k14), 14, "DES-EDE", 0},
    {k15, sizeof(k15), 15, "ISO SHA with RSA Signature", 0},
    {k16, sizeof(k16), 16, "PKCS #1 RSA Encryption", 0},
    {k17, sizeof(k17), 17, "PKCS #1 MD2 With RSA Encryption", 0},
    {k18, sizeof(k18), 18, "PKCS #1 MD4 With RSA Encryption", 0},
    {k19, sizeof(k19), 19, "PKCS #1 MD5 With RSA Encryption", 0},
    {k20, sizeof(k20), 20, "PKCS #1 SHA-1 With RSA Encryption", 0},
    {k21, sizeof(k21), 21, "PKCS #5 Password Based Encryption with MD2 and DES CBC", 0},
    {k22, sizeof(k22), 22, "PKCS #5 Password Based Encryption with MD5 and DES CBC", 0},
    {k23, sizeof(k23), 23, "PKCS #5 Password Based Encryption with SHA1 and DES CBC", 0},
    {k24, sizeof(k24), 24, "PKCS #7", 0},
    {k25, sizeof(k25), 25, "PKCS #7 Data", 0},
    {k26, sizeof(k26), 26, "PKCS #7 Signed Data", 0},
    {k27, sizeof(k27), 27, "PKCS #7 Enveloped Data", 0},
    {k28, sizeof(k28), 28, "PKCS #7 Signed And Enveloped Data", 0},
    {k29, sizeof(k29), 29, "PKCS #7 Digested Data", 0},
    {k30, sizeof(k30), 30, "PKCS #7 Encrypted Data", 0},
    {k31, sizeof(k31), 31, "PKCS #9 Email Address", 0},
    {k32, sizeof(k32), 32, "PKCS #9 Unstructured Name", 0},
    {k33, sizeof(k33), 33, "PKCS #9 Content Type", 0},
    {k34, sizeof(k34), 34, "PKCS #9 Message Digest", 0},
    {k35, sizeof(k35), 35, "PKCS #9 Signing Time", 0},
    {k36, sizeof(k36), 36, "PKCS #9 Counter Signature", 0},
    {k37, sizeof(k37), 37, "PKCS #9 Challenge Password", 0},
    {k38, sizeof(k38), 38, "PKCS #9 Unstructured Address", 0},
    {k39, sizeof(k39), 39, "PKCS #9 Extended Certificate Attributes", 0},
    {k40, sizeof(k40), 40, "PKCS #9 S/MIME Capabilities", 0},
    {k41, sizeof(k41), 41, "X520 Common Name", 0},
    {k42, sizeof(k42), 42, "X520 Country Name", 0},
    {k43, sizeof(k43), 43, "X520 Locality Name", 0},
    {k44, sizeof(k44), 44, "X520 State Or Province Name", 0},
    {k45, sizeof(k45), 45, "X520 Organization Name", 0},
    {k46, sizeof(k46), 46, "X520 Organizational Unit Name", 0},
    {k47, sizeof(k47), 47, "X520 DN Qualifier", 0},
    {k48, sizeof(k48), 48, "RFC 2247 Domain Component", 0},
    {k49, sizeof(k49), 49, "GIF", 0},
    {k50, sizeof(k50), 50, "JPEG", 0},
    {k51, sizeof(k51), 51, "URL", 0},
    {k52, sizeof(k52), 52, "HTML", 0},
    {k53, sizeof(k53), 53, "Certificate Sequence", 0},
    {k54, sizeof(k54), 54, "MISSI KEA and DSS Algorithm (Old)", 0},
    {k55, sizeof(k55), 55, "MISSI DSS Algorithm (Old)", 0},
    {k56, sizeof(k56), 56, "MISSI KEA and DSS Algorithm", 0},
    {k57, sizeof(k57), 57, "MISSI DSS Algorithm", 0},
    {k58, sizeof(k58), 58, "MISSI KEA Algorithm", 0},
    {k59, sizeof(k59), 59, "MISSI Alternate KEA Algorithm", 0},
    {k60, sizeof(k60), 60, "Netscape says this cert is OK", 1},
    {k61, sizeof(k61), 61, "Certificate Issuer Logo", 1},
    {k62, sizeof(k62), 62, "Certificate Subject Logo", 1},
    {k63, sizeof(k63), 63, "Certificate Type", 2},
    {k64, sizeof(k64), 64, "Certificate Extension Base URL", 2},
    {k65, sizeof(k65), 65, "Certificate Revocation URL", 2},
    {k66, sizeof(k66), 66, "Certificate Authority Revocation URL", 2},
    {k67, sizeof(k67), 67, "Certificate Authority CRL Download URL", 1},
    {k68, sizeof(k68), 68, "Certificate Authority Certificate Download URL", 1},
    {k69, sizeof(k69), 69, "Certificate Renewal URL", 2},
    {k70, sizeof(k70), 70, "Certificate Authority Policy URL", 2},
    {k71, sizeof(k71), 71, "Certificate Homepage URL", 1},
    {k72, sizeof(k72), 72, "Certificate Entity Logo", 1},
    {k73, sizeof(k73), 73, "Certificate User Picture", 1},
    {k74, sizeof(k74), 74, "Certificate SSL Server Name", 2},
    {k75, sizeof(k75), 75, "Certificate Comment", 2},
    {k76, sizeof(k76), 76, "Lost Password URL", 2},
    {k77, sizeof(k77), 77, "Certificate Renewal Time", 2},
    {k78, sizeof(k78), 78, "Strong Crypto Export Approved", 1},
    {k79, sizeof(k79), 79, "Certificate Subject Directory Attributes", 1},
    {k80, sizeof(k80), 80, "Certificate Subject Key ID", 2},
    {k81, sizeof(k81), 81, "Certificate Key Usage", 2},
    {k82, sizeof(k82), 82, "Certificate Private Key Usage Period", 1},
    {k83, sizeof(k83), 83, "Certificate Subject Alt Name", 2},
    {k84, sizeof(k84), 84, "Certificate Issuer Alt Name", 1},
    {k85, sizeof(k85), 85, "Certificate Basic Constraints", 2},
    {k86, sizeof(k86), 86, "Certificate Name Constraints", 2},
    {k87, sizeof(k87), 87, "CRL Distribution Points", 1},
    {k88, sizeof(k88), 88, "Certificate Policies", 1},
    {k89, sizeof(k89), 89, "Certificate Policy Mappings", 1},
    {k90, sizeof(k90), 90, "Certificate Policy Constraints", 1},
    {k91, sizeof(k91), 91, "Certificate Authority Key Identifier", 2},
    {k92, sizeof(k92), 92, "Extended Key Usage", 2},
    {k93, sizeof(k93), 93, "Authority Information Access", 2},
    {k94, sizeof(k94), 94, "CRL Number", 2},
    {k95, sizeof(k95), 95, "CRL reason code", 2},
    {k96, sizeof(k96), 96, "Invalid Date", 2},
    {k97, sizeof(k97), 97, "X500 RSA Encryption", 0},
    {k98, sizeof(k98), 98, "RFC1274 User Id", 0},
    {k99, sizeof(k99), 99, "RFC1274 E-mail Address", 0},
    {k100, sizeof(k100), 100, "PKCS #12", 0},
    {k101, sizeof(k101), 101, "PKCS #12 Mode IDs", 0},
    {k102, sizeof(k102), 102, "PKCS #12 ESPVK IDs", 0},
    {k103, sizeof(k103), 103, "PKCS #12 Bag IDs", 0},
    {k104, sizeof(k104), 104, "PKCS #12 Cert Bag IDs", 0},
    {k105, sizeof(k105), 105, "PKCS #12 OIDs", 0},
    {k106, sizeof(k106), 106, "PKCS #12 PBE IDs", 0},
    {k107, sizeof(k107), 107, "PKCS #12 Signature IDs", 0},
    {k108, sizeof(k108), 108, "PKCS #12 Enveloping IDs", 0},
    {k109, sizeof(k109), 109, "PKCS #12 Key Shrouding", 0},
    {k110, sizeof(k110), 110, "PKCS #12 Key Bag ID", 0},
    {k111, sizeof(k111), 111, "PKCS #12 Cert And CRL Bag ID", 0},
    {k112, sizeof(k112), 112, "PKCS #12 Secret Bag ID", 0},
    {k113, sizeof(k113), 113, "PKCS #12 X509 Cert CRL Bag", 0},
    {k114, sizeof(k114), 114, "PKCS #12 SDSI Cert Bag", 0},
    {k115, sizeof(k115), 115, "PKCS #12 PBE With Sha1 and 128 Bit RC4", 0},
    {k116, sizeof(k116), 116, "PKCS #12 PBE With Sha1 and 40 Bit RC4", 0},
    {k117, sizeof(k117), 117, "PKCS #12 PBE With Sha1 and Triple DES CBC", 0},
    {k118, sizeof(k118), 118, "PKCS #12 PBE With Sha1 and 128 Bit RC2 CBC", 0},
    {k119, sizeof(k119), 119, "PKCS #12 PBE With Sha1 and 40 Bit RC2 CBC", 0},
    {k120, sizeof(k120), 120, "PKCS #12 RSA Encryption with 128 Bit RC4", 0},
    {k121, sizeof(k121), 121, "PKCS #12 RSA Encryption with 40 Bit RC4", 0},
    {k122, sizeof(k122), 122, "PKCS #12 RSA Encryption with Triple DES", 0},
    {k123, sizeof(k123), 123, "PKCS #12 RSA Encryption with Triple DES", 0},
    {k124, sizeof(k124), 124, "ANSI X9.57 DSA Signature", 0},
    {k125, sizeof(k125), 125, "ANSI X9.57 DSA Signature with SHA1 Digest", 0},
    {k126, sizeof(k126), 126, "FORTEZZA DSA Signature with SHA1 Digest", 0},
    {k127, sizeof(k127), 127, "Verisign User Notices", 0},
    {k128, sizeof(k128), 128, "PKIX CPS Pointer Qualifier", 0},
    {k129, sizeof(k129), 129, "PKIX User Notice Qualifier", 0},
    {k130, sizeof(k130), 130, "PKIX Online Certificate Status Protocol", 0},
    {k131, sizeof(k131), 131, "OCSP Basic Response", 0},
    {k132, sizeof(k132), 132, "OCSP Nonce Extension", 0},
    {k133, sizeof(k133), 133, "OCSP CRL Reference Extension", 0},
    {k134, sizeof(k134), 134, "OCSP Response Types Extension", 0},
    {k135, sizeof(k135), 135, "OCSP No Check Extension", 2},
    {k136, sizeof(k136), 136, "OCSP Archive Cutoff Extension", 0},
    {k137, sizeof(k137), 137, "OCSP Service Locator Extension", 0},
    {k138, sizeof(k138), 138, "PKIX CRMF Registration Control, Registration Token", 0},
    {k139, sizeof(k139), 139, "PKIX CRMF Registration Control, Registration Authenticator", 0},
    {k140, sizeof(k140), 140, "PKIX CRMF Registration Control, PKI Publication Info", 0},
    {k141, sizeof(k141), 141, "PKIX CRMF Registration Control, PKI Archive Options", 0},
    {k142, sizeof(k142), 142, "PKIX CRMF Registration Control, Old Certificate ID", 0},
    {k143, sizeof(k143), 143, "PKIX CRMF Registration Control, Protocol Encryption Key", 0},
    {k144, sizeof(k144), 144, "PKIX CRMF Registration Info, UTF8 Pairs", 0},
    {k145, sizeof(k145), 145, "PKIX CRMF Registration Info, Certificate Request", 0},
    {k146, sizeof(k146), 146, "TLS Web Server Authentication Certificate", 0},
    {k147, sizeof(k147), 147, "TLS Web Client Authentication Certificate", 0},
    {k148, sizeof(k148), 148, "Code Signing Certificate", 0},
    {k149, sizeof(k149), 149, "E-Mail Protection Certificate", 0},
    {k150, sizeof(k150), 150, "Time Stamping Certifcate", 0},
    {k151, sizeof(k151), 151, "OCSP Responder Certificate", 0},
    {k152, sizeof(k152), 152, "Netscape S/MIME KEA", 0},
    {k153, sizeof(k153), 153, "Skipjack CBC64", 0},
    {k154, sizeof(k154), 154, "PKCS12 V2 PBE With SHA1 And 128 Bit RC4", 0},
    {k155, sizeof(k155), 155, "PKCS12 V2 PBE With SHA1 And 40 Bit RC4", 0},
    {k156, sizeof(k156), 156, "PKCS12 V2 PBE With SHA1 And 3KEY Triple DES-cbc", 0},
    {k157, sizeof(k157), 157, "PKCS12 V2 PBE With SHA1 And 2KEY Triple DES-cbc", 0},
    {k158, sizeof(k158), 158, "PKCS12 V2 PBE With SHA1 And 128 Bit RC2 CBC", 0},
    {k159, sizeof(k159), 159, "PKCS12 V2 PBE With SHA1 And 40 Bit RC2 CBC", 0},
    {k160, sizeof(k160), 160, "PKCS #12 Safe Contents ID", 0},
    {k161, sizeof(k161), 161, "PKCS #12 Safe Contents ID", 0},
    {k162, sizeof(k162), 162, "PKCS #12 V1 Key Bag", 0},
    {k163, sizeof(k163), 163, "PKCS #12 V1 PKCS8 Shrouded Key Bag", 0},
    {k164, sizeof(k164), 164, "PKCS #12 V1 Cert Bag", 0},
    {k165, sizeof(k165), 165, "PKCS #12 V1 CRL Bag", 0},
    {k166, sizeof(k166), 166, "PKCS #12 V1 Secret Bag", 0},
    {k167, sizeof(k167), 167, "PKCS #12 V1 Safe Contents Bag", 0},
    {k168, sizeof(k168), 168, "PKCS #9 X509 Certificate", 0},
    {k169, sizeof(k169), 169, "PKCS #9 SDSI Certificate", 0},
    {k170, sizeof(k170), 170, "PKCS #9 X509 CRL", 0},
    {k171, sizeof(k171), 171, "PKCS #9 Friendly Name", 0},
    {k172, sizeof(k172), 172, "PKCS #9 Local Key ID", 0},
    {k173, sizeof(k173), 173, "PKCS 12 Key Usage", 0},
    {k174, sizeof(k174), 174, "Diffie-Helman Public Key", 0},
    {k175, sizeof(k175), 175, "Netscape Nickname", 0},
    {k176, sizeof(k176), 176, "Recovery Request OID", 0},
    {k177, sizeof(k177), 177, "Certificate Renewal Locator OID", 0},
    {k178, sizeof(k178), 178, "Certificate Scope-of-Use Extension", 2},
    {k179, sizeof(k179), 179, "Ephemeral-Static Diffie-Hellman", 0},
    {k180, sizeof(k180), 180, "CMS 3DES Key Wrap", 0},
    {k181, sizeof(k181), 181, "CMS RC2 Key Wrap", 0},
    {k182, sizeof(k182), 182, "S/MIME Encryption Key Preference", 0},
    {k183, sizeof(k183), 183, "AES-128-ECB", 0},
    {k184, sizeof(k184), 184, "AES-128-CBC", 0},
    {k185, sizeof(k185), 185, "AES-192-ECB", 0},
    {k186, sizeof(k186), 186, "AES-192-CBC", 0},
    {k187, sizeof(k187), 187, "AES-256-ECB", 0},
    {k188, sizeof(k188), 188, "AES-256-CBC", 0},
    {k189, sizeof(k189), 189, "SDN.702 DSA Signature", 0},
    {k190, sizeof(k190), 190, "Microsoft S/MIME Encryption Key Preference", 0},
    {k191, sizeof(k191), 191, "SHA-256", 0},
    {k192, sizeof(k192), 192, "SHA-384", 0},
    {k193, sizeof(k193), 193, "SHA-512", 0},
    {k194, sizeof(k194), 194, "PKCS #1 SHA-256 With RSA Encryption", 0},
    {k195, sizeof(k195), 195, "PKCS #1 SHA-384 With RSA Encryption", 0},
    {k196, sizeof(k196), 196, "PKCS #1 SHA-512 With RSA Encryption", 0},
    {k197, sizeof(k197), 197, "AES-128 Key Wrap", 0},
    {k198, sizeof(k198), 198, "AES-192 Key Wrap", 0},
    {k199, sizeof(k199), 199, "AES-256 Key Wrap", 0},
    {k200, sizeof(k200), 200, "X9.62 elliptic curve public key", 0},
    {k201, sizeof(k201), 201, "X9.62 ECDSA signature with SHA1", 0},
    {k202, sizeof(k202), 202, "ANSI X9.62 elliptic curve prime192v1 (aka secp192r1, NIST P-192)", 0},
    {k203, sizeof(k203), 203, "ANSI X9.62 elliptic curve prime192v2", 0},
    {k204, sizeof(k204), 204, "ANSI X9.62 elliptic curve prime192v3", 0},
    {k205, sizeof(k205), 205, "ANSI X9.62 elliptic curve prime239v1", 0},
    {k206, sizeof(k206), 206, "ANSI X9.62 elliptic curve prime239v2", 0},
    {k207, sizeof(k207), 207, "ANSI X9.62 elliptic curve prime239v3", 0},
    {k208, sizeof(k208), 208, "ANSI X9.62 elliptic curve prime256v1 (aka secp256r1, NIST P-256)", 0},
    {k209, sizeof(k209), 209, "SECG elliptic curve secp112r1", 0},
    {k210, sizeof(k210), 210, "SECG elliptic curve secp112r2", 0},
    {k211, sizeof(k211), 211, "SECG elliptic curve secp128r1", 0},
    {k212, sizeof(k212), 212, "SECG elliptic curve secp128r2", 0},
    {k213, sizeof(k213), 213, "SECG elliptic curve secp160k1", 0},
    {k214, sizeof(k214), 214, "SECG elliptic curve secp160r1", 0},
    {k215, sizeof(k215), 215, "SECG elliptic curve secp160r2", 0},
    {k216, sizeof(k216), 216, "SECG elliptic curve secp192k1", 0},
    {k217, sizeof(k217), 217, "SECG elliptic curve secp224k1", 0},
    {k218, sizeof(k218), 218, "SECG elliptic curve secp224r1 (aka NIST P-224)", 0},
    {k219, sizeof(k219), 219, "SECG elliptic curve secp256k1", 0},
    {k220, sizeof(k220), 220, "SECG elliptic curve secp384r1 (aka NIST P-384)", 0},
    {k221, sizeof(k221), 221, "SECG elliptic curve secp521r1 (aka NIST P-521)", 0},
    {k222, sizeof(k222), 222, "ANSI X9.62 elliptic curve c2pnb163v1", 0},
    {k223, sizeof(k223), 223, "ANSI X9.62 elliptic curve c2pnb163v2", 0},
    {k224, sizeof(k224), 224, "ANSI X9.62 elliptic curve c2pnb163v3", 0},
    {k225, sizeof(k225), 225, "ANSI X9.62 elliptic curve c2pnb176v1", 0},
    {k226, sizeof(k226), 226, "ANSI X9.62 elliptic curve c2tnb191v1", 0},
    {k227, sizeof(k227), 227, "ANSI X9.62 elliptic curve c2tnb191v2", 0},
    {k228, sizeof(k228), 228, "ANSI X9.62 elliptic curve c2tnb191v3", 0},
    {k229, sizeof(k229), 229, "ANSI X9.62 elliptic curve c2onb191v4", 0},
    {k230, sizeof(k230), 230, "ANSI X9.62 elliptic curve c2onb191v5", 0},
    {k231, sizeof(k231), 231, "ANSI X9.62 elliptic curve c2pnb208w1", 0},
    {k232, sizeof(k232), 232, "ANSI X9.62 elliptic curve c2tnb239v1", 0},
    {k233, sizeof(k233), 233, "ANSI X9.62 elliptic curve c2tnb239v2", 0},
    {k234, sizeof(k234), 234, "ANSI X9.62 elliptic curve c2tnb239v3", 0},
    {k235, sizeof(k235), 235, "ANSI X9.62 elliptic curve c2onb239v4", 0},
    {k236, sizeof(k236), 236, "ANSI X9.62 elliptic curve c2onb239v5", 0},
    {k237, sizeof(k237), 237, "ANSI X9.62 elliptic curve c2pnb272w1", 0},
    {k238, sizeof(k238), 238, "ANSI X9.62 elliptic curve c2pnb304w1", 0},
    {k239, sizeof(k239), 239, "ANSI X9.62 elliptic curve c2tnb359v1", 0},
    {k240, sizeof(k240), 240, "ANSI X9.62 elliptic curve c2pnb368w1", 0},
    {k241, sizeof(k241), 241, "ANSI X9.62 elliptic curve c2tnb431r1", 0},
    {k242, sizeof(k242), 242, "SECG elliptic curve sect113r1", 0},
    {k243, sizeof(k243), 243, "SECG elliptic curve sect113r2", 0},
    {k244, sizeof(k244), 244, "SECG elliptic curve sect131r1", 0},
    {k245, sizeof(k245), 245, "SECG elliptic curve sect131r2", 0},
    {k246, sizeof(k246), 246, "SECG elliptic curve sect163k1 (aka NIST K-163)", 0},
    {k247, sizeof(k247), 247, "SECG elliptic curve sect163r1", 0},
    {k248, sizeof(k248), 248, "SECG elliptic curve sect163r2 (aka NIST B-163)", 0},
    {k249, sizeof(k249), 249, "SECG elliptic curve sect193r1", 0},
    {k250, sizeof(k250), 250, "SECG elliptic curve sect193r2", 0},
    {k251, sizeof(k251), 251, "SECG elliptic curve sect233k1 (aka NIST K-233)", 0},
    {k252, sizeof(k252), 252, "SECG elliptic curve sect233r1 (aka NIST B-233)", 0},
    {k253, sizeof(k253), 253, "SECG elliptic curve sect239k1", 0},
    {k254, sizeof(k254), 254, "SECG elliptic curve sect283k1 (aka NIST K-283)", 0},
    {k255, sizeof(k255), 255, "SECG elliptic curve sect283r1 (aka NIST B-283)", 0},
    {k256, sizeof(k256), 256, "SECG elliptic curve sect409k1 (aka NIST K-409)", 0},
    {k257, sizeof(k257), 257, "SECG elliptic curve sect409r1 (aka NIST B-409)", 0},
    {k258, sizeof(k258), 258, "SECG elliptic curve sect571k1 (aka NIST K-571)", 0},
    {k259, sizeof(k259), 259, "SECG elliptic curve sect571r1 (aka NIST B-571)", 0},
    {k260, sizeof(k260), 260, "AOL Screenname", 0},
    {k261, sizeof(k261), 261, "X520 Title", 0},
    {k262, sizeof(k262), 262, "X520 Serial Number", 0},
    {k263, sizeof(k263), 263, "X520 Street Address", 0},
    {k264, sizeof(k264), 264, "X520 Title", 0},
    {k265, sizeof(k265), 265, "X520 Postal Address", 0},
    {k266, sizeof(k266), 266, "X520 Postal Code", 0},
    {k267, sizeof(k267), 267, "X520 Post Office Box", 0},
    {k268, sizeof(k268), 268, "X520 Given Name", 0},
    {k269, sizeof(k269), 269, "X520 Initials", 0},
    {k270, sizeof(k270), 270, "X520 Generation Qualifier", 0},
    {k271, sizeof(k271), 271, "X520 House Identifier", 0},
    {k272, sizeof(k272), 272, "X520 Pseudonym", 0},
    {k273, sizeof(k273), 273, "SSF33", 0},
    {k274, sizeof(k274), 274, "SM1", 0},
    {k275, sizeof(k275), 275, "SM2", 0},
    {k276, sizeof(k276), 276, "SM3", 0},
};
