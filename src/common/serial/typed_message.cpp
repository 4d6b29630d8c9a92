/*
 * Keeps a process-wide map from record type names to RecordType descriptors. RegisterRecord writes
 * it under an exclusive lock and FindRecordType reads it under a shared one. Both GetInstance
 * overloads resolve the type through FindRecordType and wrap a fresh value in an AnyRecord.
 */
#include "common/serial/typed_message.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace vexlo::common::serial {

namespace {

constexpr std::string_view kPackage = "common/serial";

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, const RecordType*, std::less<>> types;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Status RegisterRecord(const RecordType& type) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  // emplace never overwrites, so registering the same C++ type again succeeds; only a different
  // type under a taken name fails.
  auto [it, inserted] = r.types.emplace(std::string(type.Name()), &type);
  if (!inserted && it->second->Id() != type.Id())
    return Error::New(kPackage, std::string(type.Name()) + " is already registered").AtError();
  return {};
}

Result<const RecordType*> FindRecordType(std::string_view name) {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.types.find(name);
  if (it == r.types.end()) return Error::New(kPackage, "record type not found: " + std::string(name));
  return it->second;
}

Result<AnyRecord> GetInstance(std::string_view type_name) {
  auto t = FindRecordType(type_name);
  if (!t) return t.error();
  return AnyRecord(**t, (*t)->MakeEmpty());
}

Result<AnyRecord> GetInstance(const TypedMessage& message) {
  auto t = FindRecordType(message.type);
  if (!t) return t.error();
  const RecordType& type = **t;
  if (!message.value) return AnyRecord(type, type.MakeEmpty());
  // Copy casts the void pointer to the registered type, so a value of another C++ type is refused
  // before it is copied.
  if (message.value_id != type.Id())
    return Error::New(kPackage, "value of " + message.type + " does not decode as that type");
  return AnyRecord(type, type.Copy(message.value.get()));
}

}  // namespace vexlo::common::serial
