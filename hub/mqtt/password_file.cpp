/*
 * Reads the whole password file and hands back its first line; an empty file succeeds with an
 * empty password.
 */
#include "mqtt/password_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

bool ReadMqttPassword(const std::string& path, std::string* password,
                      std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "--mqtt-password-file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  std::string content = text.str();
  // Without a newline, find gives npos and substr keeps the whole content.
  content = content.substr(0, content.find('\n'));
  if (!content.empty() && content.back() == '\r') content.pop_back();
  *password = content;
  std::fill(content.begin(), content.end(), '\0');
  return true;
}
