#include "adapter/call_table.h"

#include <cstring>
#include <string>

#include "saf_context.h"

namespace adapter {

static_assert(kListSummarySize == sizeof(SafListSummary) && kDeviceRecordSize == sizeof(SAF_DEVINFO) &&
                  kListBlockSize == sizeof(SafListBlock),
              "the fixed-size items are the records' images");

namespace {

enum class Side { request, reply };

// The items one parameter code puts on one side of the wire.
void items_of(char code, int param, Side side, std::vector<WireItem>& out) {
  auto add = [&](ItemKind kind, uint32_t min_bytes = 0) { out.push_back({kind, code, param, -1, min_bytes}); };
  const bool req = side == Side::request;
  switch (code) {
    case 'a':
    case 'k':
    case 'l':
      if (req) add(ItemKind::ulong_item);
      break;
    case 'u':
      if (req) add(ItemKind::uint_item);
      break;
    case 'i':
    case 'j':
    case 'z':
      if (req) add(ItemKind::bytes_item);
      break;
    case 'o':
    case 'b':
      add(ItemKind::bytes_item);
      break;
    case 'f':
      if (!req) add(ItemKind::bytes_item);
      break;
    case 'r':
      // The request's record may be empty (no record); the reply's is copied as far as it goes.
      add(ItemKind::bytes_item, req ? kDeviceRecordSize : 0);
      break;
    case 'e':
      if (req) add(ItemKind::bytes_item, kListBlockSize);
      break;
    case 'n':
    case 'c':
    case 'q':
    case 'd':
      add(ItemKind::uint_item);
      break;
    case 's':
      if (req) add(ItemKind::uint_item);
      break;
    case 'N':
    case 'm':
    case 'h':
      add(ItemKind::ulong_item);
      break;
    case 'p':
      if (!req) add(ItemKind::uint_item);
      break;
    case 'g':
      if (!req) add(ItemKind::ulong_item);
      break;
    case 'x':
      if (!req) add(ItemKind::bytes_item, kListSummarySize);
      break;
    case 'X':
      if (req) add(ItemKind::bytes_item, kListSummarySize);
      break;
    default:
      break;
  }
}

std::vector<WireItem> items(const CallRow& row, Side side) {
  std::vector<WireItem> out;
  const char* codes = row.params;
  for (int i = 0; codes[i]; ++i) {
    size_t before = out.size();
    items_of(codes[i], i, side, out);
    if (side != Side::request || out.size() != before + 1 || before == 0) continue;
    // The length after an input or in/out buffer counts the P just written; a j's P is counted by
    // the length written just before it.
    if (i > 0 && (codes[i - 1] == 'i' || codes[i - 1] == 'b')) out.back().measures = int(before) - 1;
    if (codes[i] == 'j') out[before - 1].measures = int(before);
  }
  return out;
}

bool kind_matches(ItemKind kind, const ArgValue& v) {
  switch (kind) {
    case ItemKind::uint_item: return std::holds_alternative<uint32_t>(v);
    case ItemKind::ulong_item: return std::holds_alternative<ULong32>(v);
    case ItemKind::bytes_item: return is_ptr_length(v);
  }
  return false;
}

uint32_t number_of(const ArgValue& v) {
  if (const auto* u = std::get_if<uint32_t>(&v)) return *u;
  if (const auto* l = std::get_if<ULong32>(&v)) return l->value;
  return 0;
}

// Element 0 and the items, in order and with their kinds.
bool check_items(const std::vector<WireItem>& wanted, const ArgList& list, bool with_rv) {
  if (list.size() < 1 + wanted.size() + (with_rv ? 1 : 0)) return false;
  if (!std::holds_alternative<std::string>(list[0])) return false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const ArgValue& v = list[1 + i];
    if (!kind_matches(wanted[i].kind, v)) return false;
    if (wanted[i].min_bytes && ptr_length_size(v) < wanted[i].min_bytes) return false;
  }
  return !with_rv || std::holds_alternative<int32_t>(list[1 + wanted.size()]);
}

}  // namespace

std::vector<WireItem> request_items(const CallRow& row) { return items(row, Side::request); }
std::vector<WireItem> reply_items(const CallRow& row) { return items(row, Side::reply); }

bool check_request(const CallRow& row, const ArgList& list) {
  std::vector<WireItem> wanted = request_items(row);
  // A summary, record or list block may be empty (none); when it holds bytes it must be whole.
  std::vector<WireItem> kinds = wanted;
  for (WireItem& w : kinds) w.min_bytes = 0;
  if (!check_items(kinds, list, false)) return false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const ArgValue& v = list[1 + i];
    if (wanted[i].measures >= 0 && number_of(v) > ptr_length_size(list[1 + size_t(wanted[i].measures)]))
      return false;
    if (!wanted[i].min_bytes || ptr_length_size(v) == 0) continue;
    if (ptr_length_size(v) < wanted[i].min_bytes) return false;
    const uint8_t* data = ArgCodec::GetPtrLengthData(v);
    if (wanted[i].code == 'x' || wanted[i].code == 'X') {
      SafListSummary summary;
      std::memcpy(&summary, data, sizeof summary);
      if (summary.count > SAF_MAX_LIST_ENTRIES) return false;
    } else if (wanted[i].code == 'e') {
      // Entry k of the list comes from the k-th item after the row's own.
      SafListBlock block;
      std::memcpy(&block, data, sizeof block);
      if (block.count > SAF_MAX_LIST_ENTRIES) return false;
      for (uint32_t k = 0; k < block.count; ++k) {
        const size_t at = 1 + wanted.size() + k;
        if (block.len[k] == 0) continue;
        if (at >= list.size() || !is_ptr_length(list[at]) || block.len[k] > ptr_length_size(list[at])) return false;
      }
    }
  }
  return true;
}

bool check_reply(const CallRow& row, const ArgList& list) { return check_items(reply_items(row), list, true); }

}  // namespace adapter
