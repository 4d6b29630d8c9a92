#pragma once
// The creator registry: record type -> function that turns a record into a live object
// (a feature, a handler, a protocol, a transport piece).
//
// Each engine package has one `Status Register()` function (in its register.cpp) that enters
// its record types and creators:
//
//   Status Register() {
//     return common::RegisterConfig<Config>([](const common::ValueContext& ctx, Config& config)
//         -> Result<std::shared_ptr<common::Object>> { return New(ctx, config); });
//   }
//
// vexlo::cmd::RegisterAll() (cmd/register_all.h) calls every package's Register once at process
// start; a new package adds one line there. No static initialisers take part: a static
// library may drop them and their order is unspecified.
#include <functional>
#include <memory>

#include "common/value_context.h"
#include "common/object.h"
#include "common/result.h"
#include "common/serial/typed_message.h"

namespace vexlo::common {

// A creator gets its own copy of the record and may change it.
using Creator = std::function<Result<std::shared_ptr<Object>>(const ValueContext&, const serial::AnyRecord&)>;

// Enters the creator for a record type (and the record type itself). A second creator for
// the same type fails with "<type name> is already registered".
Status RegisterConfig(const serial::RecordType& type, Creator creator);

template <serial::Record T, class F>
Status RegisterConfig(F create) {
  return RegisterConfig(serial::RecordType::Of<T>(),
                        [create = std::move(create)](const ValueContext& ctx, const serial::AnyRecord& r)
                            -> Result<std::shared_ptr<Object>> { return create(ctx, *r.As<T>()); });
}

// A creator's result from a typed one.
template <class T>
Result<std::shared_ptr<Object>> AsObject(Result<std::shared_ptr<T>> r) {
  if (!r) return r.error();
  return std::shared_ptr<Object>(std::move(*r));
}

// Finds the creator by the record's type and calls it; a type without creator fails with
// "<type name> is not registered".
Result<std::shared_ptr<Object>> CreateObject(const ValueContext& ctx, const serial::AnyRecord& record);

template <serial::Record T>
Result<std::shared_ptr<Object>> CreateObject(const ValueContext& ctx, T record) {
  return CreateObject(ctx, serial::AnyRecord(std::move(record)));
}

}  // namespace vexlo::common
