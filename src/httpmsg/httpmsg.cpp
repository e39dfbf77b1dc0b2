#include "httpmsg/httpmsg.hpp"

#include <algorithm>

namespace httpmsg {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equalsCanonical(std::string_view canonical, std::string_view name) {
  if (canonical.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(canonical[i]);
    unsigned char b = static_cast<unsigned char>(name[i]);
    if (a == b) continue;
    if ((a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z') return false;
  }
  return true;
}

// Canonicalises `name` in place, unless it holds a byte that is not a token character.
void canonicalizeInPlace(std::string& name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return;
  }
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  canonicalizeInPlace(out);
  return out;
}

Headers::Field& Headers::append() {
  if (used_ == fields_.size()) fields_.emplace_back();
  return fields_[used_++];
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Assigning into a kept field reuses its storage: no allocation once warm.
  Field& f = append();
  f.name.assign(name);
  canonicalizeInPlace(f.name);
  f.value.assign(value);
}

void Headers::Del(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < used_; ++i) {
    if (!equalsCanonical(fields_[i].name, name)) {
      if (kept != i) std::swap(fields_[kept], fields_[i]);
      ++kept;
    }
  }
  used_ = kept;
}

const std::string* Headers::Get(std::string_view name) const {
  for (std::size_t i = 0; i < used_; ++i) {
    if (equalsCanonical(fields_[i].name, name)) return &fields_[i].value;
  }
  return nullptr;
}

std::vector<const Headers::Field*> Headers::Sorted() const {
  std::vector<const Field*> out;
  out.reserve(used_);
  for (std::size_t i = 0; i < used_; ++i) out.push_back(&fields_[i]);
  std::stable_sort(out.begin(), out.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  return out;
}

void Recorder::WriteHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  snapshot_ = headers_;
}

std::size_t Recorder::Write(std::string_view body) {
  if (!wroteHeader_) WriteHeader(200);
  ++writes_;
  body_.append(body);
  return body.size();
}

}  // namespace httpmsg
