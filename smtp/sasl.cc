#include "smtp/sasl.h"

#include "smtp/gsasl_client.h"

namespace quillpost {

namespace {

// The name in a GS2 header: "," and "=" would end or garble it (RFC 5801's saslname).
void AppendSaslName(const std::string& name, SecretString& out) {
  for (char c : name) {
    if (c == ',') {
      out.append("=2C");
    } else if (c == '=') {
      out.append("=3D");
    } else {
      out.push_back(c);
    }
  }
}

// The token mechanisms that GNU SASL lacks. The token goes in the first response; a failure
// comes back as an error challenge, which the client must answer before the server gives its
// final reply.
class BearerTokenClient : public SaslClient {
 public:
  enum class Kind { kXoauth2, kOauthBearer };
  BearerTokenClient(Kind kind, const SaslLogin& login) : kind_(kind), login_(login) {}

  bool InitialResponse(SecretString& response) override {
    response.clear();
    const std::string_view token = login_.secret->view();
    if (kind_ == Kind::kXoauth2) {
      response.append("user=");
      response.append(login_.user);
      response.append(
          "\x01"
          "auth=Bearer ");
      response.append(token);
      response.append("\x01\x01");
    } else {
      response.append("n,a=");
      AppendSaslName(login_.user, response);
      response.append(
          ",\x01"
          "host=");
      response.append(login_.host);
      response.append(
          "\x01"
          "port=" +
          std::to_string(login_.port));
      response.append(
          "\x01"
          "auth=Bearer ");
      response.append(token);
      response.append("\x01\x01");
    }
    sent_ = true;
    return true;
  }

  bool Respond(std::string_view, SecretString& response) override {
    // Only one challenge can come: the error report after the token was refused. The answer
    // asks for the final reply: a lone separator for OAUTHBEARER, nothing for XOAUTH2.
    if (!sent_ || answered_error_) return false;
    answered_error_ = true;
    response.clear();
    if (kind_ == Kind::kOauthBearer) response.push_back('\x01');
    return true;
  }

  bool Finished() const override { return sent_ && !answered_error_; }

 private:
  Kind kind_;
  const SaslLogin& login_;
  bool sent_ = false;
  bool answered_error_ = false;
};

}  // namespace

std::unique_ptr<SaslClient> NewSaslClient(const std::string& mechanism, const SaslLogin& login,
                                          std::string& error) {
  if (login.secret == nullptr) {
    error = "no secret";
    return nullptr;
  }
  if (mechanism == "XOAUTH2") {
    return std::make_unique<BearerTokenClient>(BearerTokenClient::Kind::kXoauth2, login);
  }
  if (mechanism == "OAUTHBEARER") {
    return std::make_unique<BearerTokenClient>(BearerTokenClient::Kind::kOauthBearer, login);
  }
  return NewGsaslClient(mechanism, login, error);
}

}  // namespace quillpost
