// Keyed reading and writing of the engine's JSON objects on top of kestrum's value coding, one key
// at a time or as a type's list of fields:
//   constexpr std::tuple kFields{Field{"word", &WordTiming::word}, Field{"start", &WordTiming::start}};
//   writeFields(timing, kFields);  readFields<WordTiming>(json, kFields);
// Reading throws platform::json::DecodingError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "KestrumCore/JsonCoding.h"
#include "platform/System/Json.h"

namespace murmel::detail {

// The object of a keyed value; anything else is a type mismatch.
inline const platform::json::Value& keyed(const platform::json::Value& json) {
  json.asObject();
  return json;
}

// A required key: missing throws keyNotFound, null valueNotFound, a wrong type typeMismatch.
template <class T, class Coder = kestrum::JsonCoder<T>>
T required(const platform::json::Value& object, std::string_view key) {
  return Coder::decode(object.at(key));
}

// An optional key: missing or null reads as absent.
template <class T, class Coder = kestrum::JsonCoder<T>>
std::optional<T> optional(const platform::json::Value& object, std::string_view key) {
  const platform::json::Value* value = object.find(key);
  if (!value || value->isNull()) return std::nullopt;
  return Coder::decode(*value);
}

template <class T, class Coder = kestrum::JsonCoder<T>>
void put(platform::json::Object& object, std::string key, const T& value) {
  object.emplace_back(std::move(key), Coder::encode(value));
}

// Leaves the key out when absent.
template <class T, class Coder = kestrum::JsonCoder<T>>
void putIfPresent(platform::json::Object& object, std::string key, const std::optional<T>& value) {
  if (value) object.emplace_back(std::move(key), Coder::encode(*value));
}

// What a member's key holds: the member's type, or T for a std::optional<T> member, whose key may
// be absent.
template <class T>
struct KeyOf {
  using Value = T;
  static constexpr bool mayBeAbsent = false;
};
template <class T>
struct KeyOf<std::optional<T>> {
  using Value = T;
  static constexpr bool mayBeAbsent = true;
};

// One key bound to a member of `Owner`. A std::optional member's key is left out when absent and
// reads as absent when missing or null (as putIfPresent and optional do); any other member's key is
// required. `Coder` (static encode and decode) codes the key's value; kestrum's coding by default.
template <class Owner, class T, class Coder = kestrum::JsonCoder<typename KeyOf<T>::Value>>
struct Field {
  const char* key;
  T Owner::*member;
  Coder coder = {};
};
template <class Owner, class T>
Field(const char*, T Owner::*) -> Field<Owner, T>;
template <class Owner, class T, class Coder>
Field(const char*, T Owner::*, Coder) -> Field<Owner, T, Coder>;

template <class Owner, class T, class Coder>
void writeField(platform::json::Object& object, const Owner& owner, const Field<Owner, T, Coder>& field) {
  if constexpr (KeyOf<T>::mayBeAbsent)
    putIfPresent<typename KeyOf<T>::Value, Coder>(object, field.key, owner.*field.member);
  else
    put<T, Coder>(object, field.key, owner.*field.member);
}

template <class Owner, class T, class Coder>
void readField(const platform::json::Value& object, Owner& owner, const Field<Owner, T, Coder>& field) {
  if constexpr (KeyOf<T>::mayBeAbsent)
    owner.*field.member = optional<typename KeyOf<T>::Value, Coder>(object, field.key);
  else
    owner.*field.member = required<T, Coder>(object, field.key);
}

// The object of `owner`'s fields, keys in the order of `fields`.
template <class Owner, class... Fields>
platform::json::Value writeFields(const Owner& owner, const std::tuple<Fields...>& fields) {
  platform::json::Object object;
  object.reserve(sizeof...(Fields));
  std::apply([&](const auto&... field) { (writeField(object, owner, field), ...); }, fields);
  return platform::json::Value(std::move(object));
}

// A default `Owner` with every field read, in the order of `fields` (the first failing key throws).
template <class Owner, class... Fields>
Owner readFields(const platform::json::Value& json, const std::tuple<Fields...>& fields) {
  const platform::json::Value& object = keyed(json);
  Owner owner;
  std::apply([&](const auto&... field) { (readField(object, owner, field), ...); }, fields);
  return owner;
}

}  // namespace murmel::detail
