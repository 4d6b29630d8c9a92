#include "common/registry.h"

#include <map>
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
  if (!c.by_type.emplace(type.id(), std::move(creator)).second)
    return Error::make(kPackage, std::string(type.name()) + " is already registered").at_error();
  return {};
}

Result<std::shared_ptr<Object>> CreateObject(const Context& ctx, const serial::AnyRecord& record) {
  Creator creator;
  {
    auto& c = creators();
    std::shared_lock lock(c.mu);
    auto it = c.by_type.find(record.type().id());
    if (it == c.by_type.end())
      return Error::make(kPackage, std::string(record.type().name()) + " is not registered").at_error();
    creator = it->second;
  }
  return creator(ctx, record);
}

}  // namespace vexlo::common
