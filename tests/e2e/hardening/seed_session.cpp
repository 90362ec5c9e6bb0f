// Writes a session file for $HOME the way the program itself does, so the
// hardening runs can sign in without the browser flow and its fixed port.
// Usage: hv_seed_session API_URL ACCESS_TOKEN [REFRESH_TOKEN [IDENTITY_ORIGIN]]
#include <iostream>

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
  if (auto ok = hv::auth::SaveSession(s); !ok) {
    std::cerr << ok.error().message() << "\n";
    return 1;
  }
  return 0;
}
