// The request and response-writer types shared by the HTTP server, the router
// and the handlers, and the handler and middleware shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace httpmsg {

// Context is an immutable chain of key/value pairs. Deriving adds a pair in
// front; a lookup finds the newest pair with an equal key first. A derived
// context refers to its pair and its parent without owning them: it is valid
// while they are, which for a request is the call of the handler it was made
// for.
class Context {
 public:
  struct Pair {
    const Pair* parent;
    std::string_view key;
    const void* value;
    const std::type_info* type;
  };

  Context() = default;

  // MakePair makes a pair to derive with; keep it alive for as long as the
  // derived context. Derive gives the context with `pair` in front.
  template <class T>
  static Pair MakePair(const Context& parent, std::string_view key, const T& value) noexcept {
    return Pair{parent.head_, key, &value, &typeid(T)};
  }
  static Context Derive(const Pair& pair) noexcept { return Context(&pair); }

  // Value is the newest value under `key`, or nullptr when there is none or
  // it is of another type.
  template <class T>
  const T* Value(std::string_view key) const noexcept {
    for (const Pair* p = head_; p; p = p->parent) {
      if (p->key == key) return *p->type == typeid(T) ? static_cast<const T*>(p->value) : nullptr;
    }
    return nullptr;
  }

 private:
  explicit Context(const Pair* head) : head_(head) {}
  const Pair* head_ = nullptr;
};

// Request is one request as the server received it. The texts refer to the
// server's buffers and stay valid while the handler runs.
struct Request {
  std::string_view method;      // as received, case kept
  std::string_view target;      // request-target exactly as on the request line
  std::string_view path;        // percent-decoded path
  std::string_view rawQuery;    // query as received, without the "?"
  bool hasQuery = false;        // the target contained a "?"
  std::string_view scheme;      // only for an absolute-form target
  std::string_view host;        // only for an absolute-form target
  std::string_view proto;       // "HTTP/1.1"
  std::string_view remoteAddr;  // "127.0.0.1:45678", "[::1]:45678"
  Context context;

  // WithContext is a copy of the request with `ctx` as its context.
  Request WithContext(Context ctx) const {
    Request copy = *this;
    copy.context = ctx;
    return copy;
  }
};

// ReasonPhrase is the standard reason phrase of a status code ("Not Found"),
// empty when unknown.
std::string_view ReasonPhrase(int status) noexcept;

// canonicalHeaderKey writes a field name as Headers keeps it, "content-type"
// as "Content-Type": first letter and each letter after a hyphen upper case,
// the rest lower case. A name with a byte that is not a token character is
// left as it is.
std::string canonicalHeaderKey(std::string_view name);

// IsTokenChar says whether RFC 9110 allows `c` in a token (a field name, a
// method).
bool IsTokenChar(unsigned char c) noexcept;

// Headers holds the header fields of an answer. Names are kept canonical; the
// few fields of an answer make a flat list faster than a map, and its storage
// is reused.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool token = false;  // the name is an RFC 9110 token, so it can be sent as a field
  };

  // Set replaces every value of `name`; Add adds one more; Del removes them all.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Get is the first value of `name`, or nullptr; Has says whether there is one.
  const std::string* Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name) != nullptr; }

  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  void Clear() { used_ = 0; }

  // Revision counts the edits that changed a field: while it and size() stay
  // as they were, so do the fields, name for name and value for value. Clear
  // and an Add that writes into a kept field the very bytes it held leave it
  // alone, so a map refilled alike for every answer keeps its revision, and
  // what was made of its fields can be used again.
  std::uint64_t Revision() const { return revision_; }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.begin() + static_cast<std::ptrdiff_t>(used_); }

 private:
  Field& append();
  std::vector<Field> fields_;  // only the first used_ are live; the rest keep capacity
  std::size_t used_ = 0;
  std::uint64_t revision_ = 0;
};

// ResponseWriter is what a handler writes its answer to.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header is the header map of the answer; changes after the status is
  // written have no effect.
  virtual Headers& Header() = 0;
  // WriteHeader sends the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Write writes body bytes, after status 200 when no status was written, and
  // gives the bytes accepted (fewer when the client has gone away).
  virtual std::size_t Write(std::string_view body) = 0;
};

// HandlerFunc is a plain function that answers requests.
using HandlerFunc = void (*)(ResponseWriter&, const Request&);

// HandlerRef is a non-owning reference to anything callable as a handler.
class HandlerRef {
 public:
  HandlerRef(HandlerFunc f) noexcept  // NOLINT: a plain function is a handler
      : obj_(reinterpret_cast<void*>(f)), call_([](void* o, ResponseWriter& w, const Request& r) {
          reinterpret_cast<HandlerFunc>(o)(w, r);
        }) {}

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, HandlerRef> &&
           !std::is_convertible_v<F, HandlerFunc> &&
           std::is_invocable_v<const F&, ResponseWriter&, const Request&>) HandlerRef(const F& f)
  noexcept  // NOLINT: refers to f, which must outlive the reference
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, ResponseWriter& w, const Request& r) {
          (*static_cast<const F*>(o))(w, r);
        }) {}

  void operator()(ResponseWriter& w, const Request& r) const { call_(obj_, w, r); }

 private:
  void* obj_;
  void (*call_)(void*, ResponseWriter&, const Request&);
};

// Handler is an owning handler with its state held inline (no allocation):
// what a middleware returns. The state must fit in kCapacity bytes.
class Handler {
 public:
  static constexpr std::size_t kCapacity = 8 * sizeof(void*);

  Handler() = default;

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Handler> &&
           std::is_invocable_v<const F&, ResponseWriter&, const Request&>)
      Handler(F f) {  // NOLINT: a callable is a handler
    using T = std::remove_cvref_t<F>;
    static_assert(sizeof(T) <= kCapacity, "handler state too large");
    static_assert(alignof(T) <= alignof(std::max_align_t));
    static_assert(std::is_nothrow_move_constructible_v<T>);
    new (storage_) T(std::move(f));
    ops_ = &opsFor<T>;
  }

  Handler(Handler&& o) noexcept { moveFrom(o); }
  Handler& operator=(Handler&& o) noexcept {
    if (this != &o) {
      reset();
      moveFrom(o);
    }
    return *this;
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()(ResponseWriter& w, const Request& r) const { ops_->call(storage_, w, r); }

 private:
  struct Ops {
    void (*call)(const void*, ResponseWriter&, const Request&);
    void (*move)(void* dst, void* src) noexcept;
    void (*destroy)(void*) noexcept;
  };
  template <class T>
  static constexpr Ops opsFor{
      [](const void* s, ResponseWriter& w, const Request& r) { (*static_cast<const T*>(s))(w, r); },
      [](void* d, void* s) noexcept { new (d) T(std::move(*static_cast<T*>(s))); },
      [](void* s) noexcept { static_cast<T*>(s)->~T(); }};

  void reset() noexcept {
    if (ops_) ops_->destroy(storage_);
    ops_ = nullptr;
  }
  void moveFrom(Handler& o) noexcept {
    if (o.ops_) {
      o.ops_->move(storage_, o.storage_);
      ops_ = o.ops_;
      o.reset();
    }
  }

  alignas(std::max_align_t) mutable unsigned char storage_[kCapacity];
  const Ops* ops_ = nullptr;
};

// Middleware wraps the next handler into a new one.
using Middleware = Handler (*)(HandlerRef next);

}  // namespace httpmsg
