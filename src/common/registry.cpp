/*
 * Keeps the process-wide map from record type to creator. RegisterConfig first enters the record
 * type with serial, then adds the creator under an exclusive lock. CreateObject looks up the
 * creator under a shared lock, copies it, and calls it after the lock is released.
 */
#include "common/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <typeindex>

namespace vexlo::common {

namespace {

constexpr std::string_view kPackage = "common";

struct Creators {
  std::shared_mutex mu;
  std::map<std::type_index, Creator> by_type;
};

Creators& creators() {
  static Creators c;
  return c;
}

}  // namespace

Status RegisterConfig(const serial::RecordType& type, Creator creator) {
  if (auto err = serial::RegisterRecord(type)) return err;
  auto& c = creators();
  std::unique_lock lock(c.mu);
  // emplace never overwrites, so the first creator for a type stays in place.
  if (!c.by_type.emplace(type.Id(), std::move(creator)).second)
    return Error::New(kPackage, std::string(type.Name()) + " is already registered").AtError();
  return {};
}

Result<std::shared_ptr<Object>> CreateObject(const ValueContext& ctx, const serial::AnyRecord& record) {
  Creator creator;
  {
    auto& c = creators();
    std::shared_lock lock(c.mu);
    auto it = c.by_type.find(record.Type().Id());
    if (it == c.by_type.end())
      return Error::New(kPackage, std::string(record.Type().Name()) + " is not registered").AtError();
    // Copying the creator lets it run without the lock held, so a creator can itself call
    // CreateObject or RegisterConfig.
    creator = it->second;
  }
  return creator(ctx, record);
}

}  // namespace vexlo::common
