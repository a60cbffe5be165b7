#include "app/gsasl_client.h"

#include <gsasl.h>

#include <cstring>

namespace quillpost {

namespace {

class GsaslClient : public SaslClient {
 public:
  ~GsaslClient() override {
    if (session_ != nullptr) {
      // The library keeps its own copy of the password; it goes no further than this.
      const char* copy = gsasl_property_fast(session_, GSASL_PASSWORD);
      if (copy != nullptr) WipeMemory(const_cast<char*>(copy), std::strlen(copy));
      gsasl_finish(session_);
    }
    if (context_ != nullptr) gsasl_done(context_);
  }

  bool Start(const std::string& mechanism, const SaslLogin& login, std::string& error) {
    int rc = gsasl_init(&context_);
    if (rc == GSASL_OK) rc = gsasl_client_start(context_, mechanism.c_str(), &session_);
    if (rc == GSASL_OK) rc = gsasl_property_set(session_, GSASL_AUTHID, login.user.c_str());
    if (rc == GSASL_OK) rc = gsasl_property_set(session_, GSASL_PASSWORD, login.secret->c_str());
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
      rc = gsasl_property_set(session_, GSASL_CB_TLS_EXPORTER, binding.c_str());
    }
    if (rc != GSASL_OK) {
      error = gsasl_strerror(rc);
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
    last_ = gsasl_step(session_, input.data(), input.size(), &output, &output_size);
    if (output != nullptr) {
      if (last_ == GSASL_OK || last_ == GSASL_NEEDS_MORE) {
        response.append(std::string_view(output, output_size));
      }
      WipeMemory(output, output_size);
      gsasl_free(output);
    }
    return last_ == GSASL_OK || last_ == GSASL_NEEDS_MORE;
  }

  Gsasl* context_ = nullptr;
  Gsasl_session* session_ = nullptr;
  bool speaks_first_ = true;
  int last_ = GSASL_NEEDS_MORE;
};

}  // namespace

std::unique_ptr<SaslClient> NewGsaslClient(const std::string& mechanism, const SaslLogin& login,
                                           std::string& error) {
  auto client = std::make_unique<GsaslClient>();
  if (!client->Start(mechanism, login, error)) return nullptr;
  return client;
}

}  // namespace quillpost
