#include "smtp/gsasl_client.h"

#include <dlfcn.h>
#include <gsasl.h>

#include <cstring>
#include <string>

namespace quillpost {

namespace {

// GNU SASL and the libraries it needs are loaded only for a login that uses it: a run without
// one maps none of them. The name is the library's soname, set by the build.
struct GsaslLibrary {
  decltype(&gsasl_init) init = nullptr;
  decltype(&gsasl_done) done = nullptr;
  decltype(&gsasl_client_start) client_start = nullptr;
  decltype(&gsasl_finish) finish = nullptr;
  decltype(&gsasl_property_set) property_set = nullptr;
  decltype(&gsasl_property_fast) property_fast = nullptr;
  decltype(&gsasl_step) step = nullptr;
  decltype(&gsasl_free) free = nullptr;
  decltype(&gsasl_strerror) strerror = nullptr;
  std::string error;  // why it could not be loaded; empty once loaded
};

template <typename Function>
bool Find(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  return function != nullptr;
}

// Loaded once and kept for the life of the process.
const GsaslLibrary& LoadedGsasl() {
  static const GsaslLibrary library = [] {
    GsaslLibrary l;
    void* handle = ::dlopen(QUILLPOST_GSASL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      l.error = std::string("cannot load GNU SASL: ") + (why ? why : QUILLPOST_GSASL_LIBRARY);
      return l;
    }
    if (!Find(handle, "gsasl_init", l.init) || !Find(handle, "gsasl_done", l.done) ||
        !Find(handle, "gsasl_client_start", l.client_start) ||
        !Find(handle, "gsasl_finish", l.finish) ||
        !Find(handle, "gsasl_property_set", l.property_set) ||
        !Find(handle, "gsasl_property_fast", l.property_fast) ||
        !Find(handle, "gsasl_step", l.step) || !Find(handle, "gsasl_free", l.free) ||
        !Find(handle, "gsasl_strerror", l.strerror)) {
      l.error = std::string("cannot load GNU SASL: ") + QUILLPOST_GSASL_LIBRARY +
                " lacks a function it needs";
    }
    return l;
  }();
  return library;
}

class GsaslClient : public SaslClient {
 public:
  explicit GsaslClient(const GsaslLibrary& gsasl) : gsasl_(gsasl) {}

  ~GsaslClient() override {
    if (session_ != nullptr) {
      // The library keeps its own copy of the password; it goes no further than this.
      const char* copy = gsasl_.property_fast(session_, GSASL_PASSWORD);
      if (copy != nullptr) WipeMemory(const_cast<char*>(copy), std::strlen(copy));
      gsasl_.finish(session_);
    }
    if (context_ != nullptr) gsasl_.done(context_);
  }

  bool Start(const std::string& mechanism, const SaslLogin& login, std::string& error) {
    int rc = gsasl_.init(&context_);
    if (rc == GSASL_OK) rc = gsasl_.client_start(context_, mechanism.c_str(), &session_);
    if (rc == GSASL_OK) rc = gsasl_.property_set(session_, GSASL_AUTHID, login.user.c_str());
    if (rc == GSASL_OK) rc = gsasl_.property_set(session_, GSASL_PASSWORD, login.secret->c_str());
    // Only a -PLUS mechanism is given the binding: with it, the others would tell the server
    // that the client could bind but thinks the server cannot, and a server offering -PLUS
    // must then refuse the login as a downgrade.
    if (rc == GSASL_OK && mechanism.ends_with("-PLUS")) {
      if (login.channel_binding.empty()) {
        error = "no channel binding";
        return false;
      }
      SecretString binding;
      AppendBase64(login.channel_binding, binding);
      rc = gsasl_.property_set(session_, GSASL_CB_TLS_EXPORTER, binding.c_str());
    }
    if (rc != GSASL_OK) {
      error = gsasl_.strerror(rc);
      return false;
    }
    // LOGIN waits for the server's first prompt; the others speak first.
    speaks_first_ = mechanism != "LOGIN";
    return true;
  }

  bool InitialResponse(SecretString& response) override {
    if (!speaks_first_) return false;
    return Step("", response);
  }

  bool Respond(std::string_view challenge, SecretString& response) override {
    return Step(challenge, response);
  }

  bool Finished() const override { return last_ == GSASL_OK; }

 private:
  bool Step(std::string_view input, SecretString& response) {
    response.clear();
    if (last_ == GSASL_OK) return false;  // nothing is left to answer
    char* output = nullptr;
    size_t output_size = 0;
    last_ = gsasl_.step(session_, input.data(), input.size(), &output, &output_size);
    if (output != nullptr) {
      if (last_ == GSASL_OK || last_ == GSASL_NEEDS_MORE) {
        response.append(std::string_view(output, output_size));
      }
      WipeMemory(output, output_size);
      gsasl_.free(output);
    }
    return last_ == GSASL_OK || last_ == GSASL_NEEDS_MORE;
  }

  const GsaslLibrary& gsasl_;
  Gsasl* context_ = nullptr;
  Gsasl_session* session_ = nullptr;
  bool speaks_first_ = true;
  int last_ = GSASL_NEEDS_MORE;
};

}  // namespace

std::unique_ptr<SaslClient> NewGsaslClient(const std::string& mechanism, const SaslLogin& login,
                                           std::string& error) {
  const GsaslLibrary& gsasl = LoadedGsasl();
  if (!gsasl.error.empty()) {
    error = gsasl.error;
    return nullptr;
  }
  auto client = std::make_unique<GsaslClient>(gsasl);
  if (!client->Start(mechanism, login, error)) return nullptr;
  return client;
}

}  // namespace quillpost
