/*
 * Builds SASL clients and does the Base64 used in SASL exchanges. NewSaslClient refuses a login
 * without a secret, serves XOAUTH2 and OAUTHBEARER itself through BearerTokenClient, and hands
 * every other mechanism to the GNU SASL client. BearerTokenClient keeps two flags: sent_ is set
 * after the initial response, and answered_error_ after the one error challenge it answers.
 * Finished is true only between the two.
 */
#include "app/sasl.h"

#include "app/gsasl_client.h"

namespace quillpost {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the value of one Base64 character, 0 to 63, or -1 for any character outside the alphabet,
// which makes DecodeBase64 fail.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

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
      // XOAUTH2 is laid out as "user=" and the user, a 0x01 byte, "auth=Bearer " and the token,
      // and then two 0x01 bytes to end it.
      response.append("user=");
      response.append(login_.user);
      response.append(
          "\x01"
          "auth=Bearer ");
      response.append(token);
      response.append("\x01\x01");
    } else {
      // OAUTHBEARER is laid out as the GS2 header "n,a=<user>," followed by the host, port and
      // auth fields, each ended by 0x01, plus a final 0x01.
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
  // Held by reference, so the SaslLogin must outlive this client.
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

void AppendBase64(std::string_view data, SecretString& out) {
  size_t i = 0;
  // Each whole 3-byte group becomes 4 characters: bytes 0x4D 0x61 0x6E pack to 0x4D616E, which
  // splits into the sextets 19, 22, 5 and 46 and gives "TWFu".
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    const char group[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                           kAlphabet[v & 63]};
    out.append(std::string_view(group, 4));
  }
  // One or two leftover bytes are padded with zero bits: one byte yields two characters plus "==",
  // and two bytes yield three characters plus "=".
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    const char group[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63],
                           i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=', '='};
    out.append(std::string_view(group, 4));
  }
}

bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  // Only whole 4-character groups are accepted, and empty text gives empty output and true. "="
  // counts as padding only in the last one or two places of the final group; anywhere else Sextet
  // rejects it.
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pads = 0;
    if (last && text[i + 3] == '=') pads = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int s = k >= 4 - static_cast<size_t>(pads) ? 0 : Sextet(text[i + k]);
      if (s < 0) return false;
      v = v << 6 | static_cast<unsigned>(s);
    }
    // Padding drops the bytes it stands for: two pads leave one byte, and one pad leaves two.
    out.push_back(static_cast<char>(v >> 16));
    if (pads < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return true;
}

}  // namespace quillpost
