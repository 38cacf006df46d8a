/*
 * Maps each error code to a fixed text spelled like its enumerator.
 */
#include "auth/records.hpp"

namespace auth {

std::string_view code_text(AuthErrorCode code) {
  switch (code) {
    case AuthErrorCode::invalidCredentials:
      return "invalidCredentials";
    case AuthErrorCode::unknownAccount:
      return "unknownAccount";
    case AuthErrorCode::usernameTaken:
      return "usernameTaken";
    case AuthErrorCode::weakPassword:
      return "weakPassword";
    case AuthErrorCode::tokenInvalid:
      return "tokenInvalid";
    case AuthErrorCode::tokenExpired:
      return "tokenExpired";
    case AuthErrorCode::deviceUnknown:
      return "deviceUnknown";
    case AuthErrorCode::accountDisabled:
      return "accountDisabled";
    case AuthErrorCode::internal:
      return "internal";
  }
  // Reached only by a value outside the cases above; leaving out a default label lets compilers
  // warn when a new enumerator has no case.
  return "internal";
}

}  // namespace auth
