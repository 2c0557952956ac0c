// Certificate parsing and rebuilding of the provider core, over the utility library's DER walker:
// locating the serial number, the subject public-key info, the signature value and an
// extension's value; the validity period and its check against the clock; and the five-element
// field set with which card devices keep their exchange certificate as a difference to the signing
// certificate. Every walk stays within the length given. Results: 0 or a code below.
#pragma once
#include <stdint.h>
#include <time.h>

#define CERT_E_FIELD_TAG -10     // a field-set element without its tag byte
#define CERT_E_BIT_STRING -11    // the extension found has a BIT STRING for its value
#define CERT_E_MEMORY -100
#define CERT_E_SIZE -500         // template below 64 bytes, fields above 2,048, a replacement of another length
#define CERT_E_NO_EXTENSION -700
#define CERT_E_TAG -702
#define CERT_E_STRUCTURE -703
#define CERT_E_LENGTH -704
#define CERT_E_TIME -705         // the time lies outside the validity period

// position: the offset of what was copied: the serial number's tag; the byte after the tag of the
// public-key info and of the signature value; the extnValue's content. out holds certLength bytes.
// The serialNumber INTEGER element (tag, length, content).
int Do_GetCertSerialNumber(const uint8_t* cert, uint32_t certLength, uint32_t* position, uint8_t* out,
                           uint32_t* outLength);
// The subjectPublicKeyInfo from its length octets on (no tag byte).
int Do_GetCertPublicKeyInfo(const uint8_t* cert, uint32_t certLength, uint32_t* position, uint8_t* out,
                            uint32_t* outLength);
// The signatureValue BIT STRING from its length octets on (no tag byte).
int Do_GetCertSignatureValue(const uint8_t* cert, uint32_t certLength, uint32_t* position, uint8_t* out,
                             uint32_t* outLength);
// The extnValue content of the `occurrence`-th (from 0) extension whose extnID in dotted text is
// oidText (oidTextLength characters); position is that content's offset. -700 when there is none.
int Do_GetCertExtension(const uint8_t* cert, uint32_t certLength, uint32_t reserved, const char* oidText,
                        uint32_t oidTextLength, uint32_t occurrence, uint32_t* position, uint8_t* out,
                        uint32_t* outLength);
// notBefore and notAfter as "YYYYMMDDhhmmss" with a NUL (15 bytes each); UTCTime years above 50
// are 19xx, the others 20xx.
int Do_GetCertValidity(const uint8_t* cert, uint32_t certLength, char* notBefore, char* notAfter);
// 0 while the current time lies within the validity period (both ends included), -705 outside.
// The certificate's times are UTC and compared with the UTC clock.
int Do_VerifyCertValidity(const uint8_t* cert, uint32_t certLength);
// The same at `now` (seconds since 1970, UTC).
int Do_VerifyCertValidityAt(const uint8_t* cert, uint32_t certLength, time_t now);
// The field set N, P, S, I, U of a certificate; out holds certLength + 4,096 bytes.
int Do_MakeCardCertFields(const uint8_t* cert, uint32_t certLength, uint8_t* out, uint32_t* outLength);
// Reads the five elements of a field set (-10 for a wrong tag byte) and rebuilds with them.
int Do_ReBuildCertFromFields(const uint8_t* templ, uint32_t templateLength, const uint8_t* fields,
                             uint32_t fieldsLength, uint8_t* out, uint32_t* outLength);
// The template with its public-key info and signature value replaced by P and S (each from its
// length octets on), and its serial number, subject key identifier and key usage values
// overwritten by N, I and U, which must have the lengths of those they replace (-500). out holds
// templateLength + 4,096 bytes.
int Do_ReBuildCert(const uint8_t* templ, uint32_t templateLength, const uint8_t* n, uint32_t nLength,
                   const uint8_t* p, uint32_t pLength, const uint8_t* s, uint32_t sLength, const uint8_t* i,
                   uint32_t iLength, const uint8_t* u, uint32_t uLength, uint8_t* out, uint32_t* outLength);
