// The small XML document that travels as text inside the information-system operation: a request
// element with one child per item, and a reply whose "response" element holds one child per item.
#pragma once
#include <string>
#include <unordered_map>

struct InfoSystemPayload {
  std::string xml;
  std::unordered_map<std::string, std::string> items;

  // Replaces `xml` with the request document of `items` (declaration, then "request" with one
  // child per item, tab-indented, values escaped).
  void ToXml();
  // Adds the children of the first top-level "response" element of `text` to `items` (a later
  // child of the same name wins; text directly inside "response" under the empty key). False, with
  // `items` unchanged, when `text` is not well-formed XML; true otherwise, also without "response".
  bool FromXml(const std::string& text);
  void Clear();
  // True when no value is empty.
  bool AllValuesSet() const;
};
