/* hvwinrun.exe PROGRAM [ARGS...]: runs PROGRAM with ARGS under wine after
 * setting NAME=value for each HVWIN_NAME=value of its environment, and
 * removing each variable that HVWIN_UNSET names (a comma-separated list).
 *
 * Wine fills USERPROFILE, LOCALAPPDATA, TEMP and TMP from the prefix whatever
 * the caller passed, so a test cannot give each run its own home folder; this
 * launcher sets them again inside the Windows side, where the program sees
 * them. The rest of the command line goes to PROGRAM exactly as wine quoted
 * it, standard handles are passed on, and PROGRAM's exit status is returned.
 *
 * Built by scripts/test-windows with the MinGW-w64 C compiler. */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

/* The command line after its first argument, as CommandLineToArgvW splits
 * the program name: quotes toggle, no escapes. */
static const wchar_t *after_first(const wchar_t *p) {
  int quoted = 0;
  while (*p == L' ' || *p == L'\t') p++;
  while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
    if (*p == L'"') quoted = !quoted;
    p++;
  }
  while (*p == L' ' || *p == L'\t') p++;
  return p;
}

static HANDLE inheritable(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

int wmain(int argc, wchar_t **argv) {
  if (argc < 2) {
    fwprintf(stderr, L"usage: hvwinrun PROGRAM [ARGS...]\n");
    return 125;
  }
  static const wchar_t prefix[] = L"HVWIN_";
  const size_t plen = wcslen(prefix);
  wchar_t *block = GetEnvironmentStringsW();
  for (wchar_t *e = block; *e; e += wcslen(e) + 1) {
    if (wcsncmp(e, prefix, plen) != 0) continue;
    wchar_t *name = _wcsdup(e + plen);
    wchar_t *eq = wcschr(name, L'=');
    if (eq && eq != name) {
      *eq = L'\0';
      SetEnvironmentVariableW(name, eq + 1);
    }
    free(name);
  }
  FreeEnvironmentStringsW(block);
  wchar_t unset[1024];
  DWORD n = GetEnvironmentVariableW(L"HVWIN_UNSET", unset, sizeof unset / sizeof unset[0]);
  if (n > 0 && n < sizeof unset / sizeof unset[0]) {
    for (wchar_t *name = unset; *name;) {
      wchar_t *comma = wcschr(name, L',');
      if (comma) *comma = L'\0';
      if (*name) SetEnvironmentVariableW(name, NULL);
      if (!comma) break;
      name = comma + 1;
    }
  }
  SetEnvironmentVariableW(L"UNSET", NULL);  /* what HVWIN_UNSET itself set just above */

  wchar_t *cmdline = _wcsdup(after_first(GetCommandLineW()));
  STARTUPINFOW si = {sizeof si};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(STD_INPUT_HANDLE);
  si.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  si.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(argv[1], cmdline, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
    fwprintf(stderr, L"hvwinrun: cannot start %ls (error %lu)\n", argv[1], GetLastError());
    return 125;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 125;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
