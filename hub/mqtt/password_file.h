#pragma once

#include <string>

// The MQTT password in --mqtt-password-file: the file's first line, without
// its line end. False with `error` ("--mqtt-password-file PATH: why") when
// it cannot be read.
bool ReadMqttPassword(const std::string& path, std::string* password,
                      std::string* error);
