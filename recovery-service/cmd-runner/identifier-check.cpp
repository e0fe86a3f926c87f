#include "recovery-service/cmd-runner/identifier-check.h"

#include <cctype>
#include <regex>

namespace cmdcheck {

bool isDiskIdentifier(const std::string& text) {
  static const std::regex form("^(/dev/)?disk[0-9]+(s[0-9]+)*$");
  return text.size() < 64 && std::regex_match(text, form);
}

bool isUuid(const std::string& text) {
  static const std::regex form(
      "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
  return std::regex_match(text, form);
}

bool isNumber(const std::string& text) {
  static const std::regex form("^-?[0-9]{1,20}$");
  return std::regex_match(text, form);
}

bool isPlainWords(const std::string& text) {
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == ' ' || c == '_' || c == '.' || c == '+' || c == '%' || c == '-') continue;
    return false;
  }
  return true;
}

bool isSafeName(const std::string& text) {
  if (text.empty() || text[0] == '-') return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool isDiskOrPath(const std::string& text) {
  return isDiskIdentifier(text) || isUuid(text) || (!text.empty() && text[0] == '/' && isSafeName(text));
}

}  // namespace cmdcheck
