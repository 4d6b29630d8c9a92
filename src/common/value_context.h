#pragma once
// ValueContext: an immutable chain of typed values handed down through the engine, from the
// instance to the objects it creates and on to each connection's tasks. Deriving a context
// adds one value and leaves the parent untouched; copies are cheap (one shared pointer).
//
// Keys are objects of type ContextKey<T>, compared by address, normally one `inline const`
// per value kind:
//
//   inline const common::ContextKey<bool> kConeKey{"cone"};
//   ctx = ctx.With(kConeKey, std::make_shared<bool>(true));
//   if (auto cone = ctx.Value(kConeKey)) ...
#include <memory>

namespace vexlo::common {

template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

class ValueContext {
 public:
  // The empty background context.
  ValueContext() = default;

  template <class T>
  ValueContext With(const ContextKey<T>& key, std::shared_ptr<T> value) const {
    auto n = std::make_shared<Node>();
    n->key = &key;
    n->value = std::shared_ptr<const void>(std::move(value));
    n->parent = node_;
    return ValueContext(std::move(n));
  }

  // The value stored under `key` nearest to this context, or null.
  template <class T>
  std::shared_ptr<T> Value(const ContextKey<T>& key) const {
    for (auto n = node_.get(); n; n = n->parent.get())
      if (n->key == &key) return std::const_pointer_cast<T>(std::static_pointer_cast<const T>(n->value));
    return nullptr;
  }

 private:
  struct Node {
    const void* key = nullptr;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Node> parent;
  };
  explicit ValueContext(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace vexlo::common
