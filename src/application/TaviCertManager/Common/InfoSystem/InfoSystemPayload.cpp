/*
 * Turns the item map into a request document with rapidxml, and reads a reply's response element
 * back into the map. Clear empties both the text and the map. The request document is printed into
 * a string while the item strings it points at are still alive, because rapidxml nodes keep
 * pointers to the strings they were given rather than copies.
 */
#include "InfoSystem/InfoSystemPayload.h"

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <iterator>
#include <vector>

namespace {
const char kDeclaration[] = "xml version='1.0' encoding='utf-8'";
}  // namespace

void InfoSystemPayload::ToXml() {
  rapidxml::xml_document<> doc;
  doc.append_node(doc.allocate_node(rapidxml::node_pi, kDeclaration, ""));
  rapidxml::xml_node<>* request = doc.allocate_node(rapidxml::node_element, "request");
  doc.append_node(request);
  for (const auto& item : items)
    request->append_node(doc.allocate_node(rapidxml::node_element, item.first.c_str(), item.second.c_str(),
                                           item.first.size(), item.second.size()));
  std::string out;
  rapidxml::print(std::back_inserter(out), doc);
  xml = out;
}

bool InfoSystemPayload::FromXml(const std::string& text) {
  // rapidxml parses in place and needs a terminating zero, so the text is copied into a writable
  // buffer. Names and values point into that buffer and are copied out into the map before it is
  // freed.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  rapidxml::xml_document<> doc;
  try {
    doc.parse<rapidxml::parse_default>(buffer.data());
  } catch (const rapidxml::parse_error&) {
    return false;
  }
  rapidxml::xml_node<>* response = doc.first_node("response");
  if (!response) return true;
  for (rapidxml::xml_node<>* child = response->first_node(); child; child = child->next_sibling())
    items[std::string(child->name(), child->name_size())] = std::string(child->value(), child->value_size());
  return true;
}

void InfoSystemPayload::Clear() {
  xml.clear();
  items.clear();
}

bool InfoSystemPayload::AllValuesSet() const {
  for (const auto& item : items)
    if (item.second.empty()) return false;
  return true;
}
