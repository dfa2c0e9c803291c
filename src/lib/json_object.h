// Builds a JSON object whose keys keep the order given, in one pass without key look-ups
// (the listed keys are distinct by construction). Thread-safe.
#pragma once

#include <utility>

#include "shell/app.h"

namespace app_lib {

using JsonField = std::pair<const char*, shell::Json>;

template <class... Fields>
shell::Json ordered_object(Fields&&... fields) {
  shell::Json j(shell::Json::value_t::object);
  auto& obj = j.get_ref<shell::Json::object_t&>();
  obj.reserve(sizeof...(fields));
  (obj.emplace_back(fields.first, std::move(fields.second)), ...);
  return j;
}

}  // namespace app_lib
