// The CUPS client library, loaded the first time a print queue is used
// rather than when the program starts: it brings some thirty shared
// libraries with it (Kerberos, GnuTLS, Avahi, D-Bus...), whose loading and
// start-up code took most of the program's time to its title screen.
//
// The header's types and constants are used as they are; the functions are
// called through cups_api(), once load_cups_library() has succeeded.
#pragma once

#include <cups/cups.h>

#include <cerrno>
#include <memory>
#include <string>

namespace kestravo {

#define KESTRAVO_CUPS_FUNCTIONS(X) \
  X(cupsCancelJob2)                \
  X(cupsDoRequest)                 \
  X(cupsEncryption)                \
  X(cupsFinishDocument)            \
  X(cupsFreeDests)                 \
  X(cupsGetDests2)                 \
  X(cupsGetOption)                 \
  X(cupsGetResponse)               \
  X(cupsLastError)                 \
  X(cupsLastErrorString)           \
  X(cupsSendRequest)               \
  X(cupsServer)                    \
  X(cupsSetPasswordCB2)            \
  X(cupsStartDocument)             \
  X(cupsUser)                      \
  X(cupsWriteRequestData)          \
  X(httpAssembleURIf)              \
  X(httpClose)                     \
  X(httpConnect2)                  \
  X(httpError)                     \
  X(httpSetTimeout)                \
  X(ippAddBoolean)                 \
  X(ippAddInteger)                 \
  X(ippAddString)                  \
  X(ippAddStrings)                 \
  X(ippDelete)                     \
  X(ippFindAttribute)              \
  X(ippFirstAttribute)             \
  X(ippGetGroupTag)                \
  X(ippGetName)                    \
  X(ippGetBoolean)                 \
  X(ippGetCount)                   \
  X(ippGetInteger)                 \
  X(ippGetResolution)              \
  X(ippGetString)                  \
  X(ippNewRequest)                 \
  X(ippNextAttribute)              \
  X(ippPort)

// The library's functions, by their own names.
struct CupsApi {
  // A declarator cannot be put in parentheses here.
#define KESTRAVO_CUPS_POINTER(name) \
  decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  KESTRAVO_CUPS_FUNCTIONS(KESTRAVO_CUPS_POINTER)
#undef KESTRAVO_CUPS_POINTER
};

// Loads the library once; false, with *why, when it cannot be loaded or
// lacks a function. Once loaded, the library never asks for a password: its
// own prompt would go to the program's screen, with no deadline, and the
// keys typed at it to the server. A server that demands one refuses the
// request instead (IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED). Safe to call from any thread, as
// often as needed.
bool load_cups_library(std::string* why);

// The functions; only after load_cups_library() has returned true.
const CupsApi& cups_api();

// Owners of the library's connections and messages.
struct HttpClose {
  void operator()(http_t* http) const { cups_api().httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
struct IppDelete {
  void operator()(ipp_t* ipp) const { cups_api().ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// Whether the last request on `http` failed because its connection broke
// (the peer let an idle one go, or is gone), not because it went unanswered
// within the deadline or was answered "not found"; such a request may be
// asked again on a new connection.
inline bool connection_broke(const Http& http) {
  if (!http || cups_api().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return false;
  const int error = cups_api().httpError(http.get());
  return error != 0 && error != ETIMEDOUT;
}

// A timeout callback for the library's waits: it gives up when its timeout
// has passed.
inline int give_up(http_t* /*http*/, void* /*data*/) {
  return 0;
}

// Every successful-* status (0x0000 to 0x00FF) is success:
// successful-ok-ignored-subscriptions (0x0003) too.
inline bool ipp_succeeded(ipp_status_t status) {
  return static_cast<int>(status) <= 0x00FF;
}

}  // namespace kestravo
