// Writes a session file for $HOME the way the program itself does, so the
// hardening runs can sign in without the browser flow and its fixed port.
// Usage: hv_seed_session API_URL ACCESS_TOKEN [REFRESH_TOKEN [IDENTITY_ORIGIN [LEFT [LIFETIME]]]]
// LEFT: seconds until the token runs out (none: no expiry known); LIFETIME:
// the lifetime the token reply gave (default LEFT).
#include <chrono>
#include <iostream>
#include <string>

#include "auth/session.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: hv_seed_session API_URL ACCESS_TOKEN [REFRESH_TOKEN [IDENTITY_ORIGIN]]\n";
    return 2;
  }
  hv::auth::StoredSession s;
  s.ApiURL = argv[1];
  s.Token.AccessToken = argv[2];
  s.Token.TokenType = "Bearer";
  if (argc > 3) s.Token.RefreshToken = argv[3];
  if (argc > 4) s.IdentityOrigin = argv[4];
  if (argc > 5) {
    const long long left = std::stoll(argv[5]);
    s.Token.ExpiresIn = argc > 6 ? std::stoll(argv[6]) : left;
    s.Token.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(left);
  }
  if (auto ok = hv::auth::SaveSession(s); !ok) {
    std::cerr << ok.error().message() << "\n";
    return 1;
  }
  return 0;
}
