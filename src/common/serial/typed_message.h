#pragma once
// Typed configuration records.
//
// A record is a plain copyable C++ struct that names its full type name:
//
//   struct Config {
//     static constexpr std::string_view kTypeName = "fenk.app.log.Config";
//     ...fields...
//   };
//
// A TypedMessage carries any record together with its type name. The record is held through
// a shared pointer to an immutable value: typed messages are values, shared freely between
// the records that contain them and between engine instances built from them. GetInstance
// turns a typed message back into a record of its own, a fresh copy that the caller may
// change.
//
// The record type registry maps type names to record types. It is filled at process start
// (vexlo::cmd::RegisterAll) by RegisterRecord<T>() calls, and only read afterwards.
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "common/result.h"

namespace vexlo::common::serial {

template <class T>
concept Record = std::copy_constructible<T> && std::default_initializable<T> && requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};

// What the registry knows of one record type.
class RecordType {
 public:
  template <Record T>
  static const RecordType& Of() {
    static const RecordType t(T::kTypeName, typeid(T), [] { return std::shared_ptr<void>(std::make_shared<T>()); },
                              [](const void* p) { return std::shared_ptr<void>(std::make_shared<T>(*static_cast<const T*>(p))); });
    return t;
  }

  std::string_view Name() const { return name_; }
  std::type_index Id() const { return id_; }
  std::shared_ptr<void> MakeEmpty() const { return make_(); }
  std::shared_ptr<void> Copy(const void* record) const { return copy_(record); }

 private:
  RecordType(std::string_view name, std::type_index id, std::shared_ptr<void> (*make)(),
             std::shared_ptr<void> (*copy)(const void*))
      : name_(name), id_(id), make_(make), copy_(copy) {}
  std::string_view name_;
  std::type_index id_;
  std::shared_ptr<void> (*make_)();
  std::shared_ptr<void> (*copy_)(const void*);
};

// A record of a type known at run time, owned by whoever holds it.
class AnyRecord {
 public:
  AnyRecord(const RecordType& type, std::shared_ptr<void> value) : type_(&type), value_(std::move(value)) {}
  template <Record T>
  explicit AnyRecord(T record) : AnyRecord(RecordType::Of<T>(), std::make_shared<T>(std::move(record))) {}

  const RecordType& Type() const { return *type_; }
  // The record when it is a T, else null.
  template <Record T>
  T* As() const {
    return type_->Id() == typeid(T) ? static_cast<T*>(value_.get()) : nullptr;
  }
  const std::shared_ptr<void>& Value() const { return value_; }

 private:
  const RecordType* type_;
  std::shared_ptr<void> value_;
};

struct TypedMessage {
  std::string type;                   // full type name of the record
  std::shared_ptr<const void> value;  // the record; null stands for an empty record of `type`
  std::type_index value_id = typeid(void);  // C++ type of `value`, checked when it is read back
};

// The record's full type name.
template <Record T>
std::string GetMessageType(const T&) {
  return std::string(T::kTypeName);
}

template <Record T>
TypedMessage ToTypedMessage(T record) {
  return TypedMessage{std::string(T::kTypeName), std::make_shared<const T>(std::move(record)), typeid(T)};
}
// No record gives no message.
template <Record T>
std::optional<TypedMessage> ToTypedMessage(const std::shared_ptr<const T>& record) {
  if (!record) return std::nullopt;
  return TypedMessage{std::string(T::kTypeName), record, typeid(T)};
}

// Enters a record type; entering the same type again is harmless, another type under a name
// already taken fails with "<name> is already registered".
Status RegisterRecord(const RecordType& type);
template <Record T>
Status RegisterRecord() {
  return RegisterRecord(RecordType::Of<T>());
}

// The record type registered under `name`, or the registry's "not found" error.
Result<const RecordType*> FindRecordType(std::string_view name);

// An empty record of the named type.
Result<AnyRecord> GetInstance(std::string_view type_name);
// A copy of the record that the message holds (an empty record when it holds none).
Result<AnyRecord> GetInstance(const TypedMessage& message);

// Reads the message's record as a T: a copy, or an error when it holds another type.
template <Record T>
Result<T> GetRecord(const TypedMessage& message) {
  auto r = GetInstance(message);
  if (!r) return r.error();
  if (auto* t = r->template As<T>()) return std::move(*t);
  return Error::New("common/serial", "record " + message.type + " is not a " + std::string(T::kTypeName));
}

}  // namespace vexlo::common::serial
