/* hvwintrust.exe CERT.der: adds a CA certificate to the current user's
 * trusted roots of the wine prefix, so a test can show hvcli.exe trusting the
 * Windows store. (Taking it out again is a registry delete of its key under
 * HKCU\Software\Microsoft\SystemCertificates\Root\Certificates.)
 *
 * Built by scripts/test-windows with the MinGW-w64 C compiler. */
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) {
    fwprintf(stderr, L"usage: hvwintrust CERT.der\n");
    return 2;
  }
  FILE *f = _wfopen(argv[1], L"rb");
  if (!f) {
    fwprintf(stderr, L"hvwintrust: cannot open %ls\n", argv[1]);
    return 1;
  }
  static BYTE der[65536];
  const size_t n = fread(der, 1, sizeof der, f);
  fclose(f);
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) {
    fwprintf(stderr, L"hvwintrust: cannot open the ROOT store (error %lu)\n", GetLastError());
    return 1;
  }
  const BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, (DWORD)n,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, NULL);
  if (!ok) fwprintf(stderr, L"hvwintrust: cannot add %ls (error %lu)\n", argv[1], GetLastError());
  CertCloseStore(store, 0);
  return ok ? 0 : 1;
}
