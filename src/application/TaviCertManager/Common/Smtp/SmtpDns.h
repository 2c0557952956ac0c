// The MX query of the mail client and the reading of its answer (DNS message format).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kDnsMessageSize = 512;

// The query for the domain's MX records: id 0x0101, recursion desired, one question of type 15,
// class 1. False when the domain does not fit 512 bytes or has a label of more than 63 bytes.
bool BuildMxQuery(const std::string& domain, std::vector<uint8_t>& query);

// Reads an answer: false for fewer than 12 bytes or a response code other than 0. Otherwise true
// with the exchanger names of the MX records among the answer, authority and additional records,
// in the order of the answer; a record or name that leaves the received bytes (or the first 512)
// ends the walk and keeps what was read before it.
bool ParseMxReply(const uint8_t* reply, size_t length, std::vector<std::string>& exchangers);
