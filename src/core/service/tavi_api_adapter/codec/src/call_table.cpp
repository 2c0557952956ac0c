#include "adapter/call_table.h"

#include <cstring>
#include <string>

#include "saf_context.h"

namespace adapter {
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
    case 'z':
      if (req) add(ItemKind::bytes_item);
      break;
    case 'o':
      add(ItemKind::bytes_item);
      break;
    case 'n':
      add(ItemKind::uint_item);
      break;
    case 'N':
      add(ItemKind::ulong_item);
      break;
    case 'p':
      if (!req) add(ItemKind::uint_item);
      break;
    case 'q':
      add(ItemKind::uint_item);
      break;
    case 'h':
      add(ItemKind::ulong_item);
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
    // The length parameter after an input buffer counts the P just written.
    if (side == Side::request && i > 0 && codes[i - 1] == 'i' && out.size() == before + 1 && before > 0)
      out.back().measures = int(before) - 1;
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
  // A handed-back summary may be empty (an empty list); when it holds bytes it must be whole.
  std::vector<WireItem> kinds = wanted;
  for (WireItem& w : kinds) w.min_bytes = 0;
  if (!check_items(kinds, list, false)) return false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const ArgValue& v = list[1 + i];
    if (wanted[i].measures >= 0 && number_of(v) > ptr_length_size(list[1 + size_t(wanted[i].measures)]))
      return false;
    if (wanted[i].min_bytes && ptr_length_size(v) != 0) {
      if (ptr_length_size(v) < wanted[i].min_bytes) return false;
      SafListSummary summary;
      std::memcpy(&summary, ArgCodec::GetPtrLengthData(v), sizeof summary);
      if (summary.count > SAF_MAX_LIST_ENTRIES) return false;
    }
  }
  return true;
}

bool check_reply(const CallRow& row, const ArgList& list) { return check_items(reply_items(row), list, true); }

}  // namespace adapter
