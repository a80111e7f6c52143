/*
 * Turns any captured exception into the BVError callers see, by rethrowing it and matching catch
 * clauses in order; TransportError comes before std::exception, from which it derives.
 */
#include "net/net_errors.h"

#include "base/cancel.h"

namespace bv::net_errors {

BVError mapError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const BVError& e) {
    return e;
  } catch (const Cancelled&) {
    return cancelled();
  } catch (const TransportError& e) {
    if (e.code == CURLE_OPERATION_TIMEDOUT) return timedOut();
    // Any other curl code goes into the detail as its number, then a space, then curl's
    // description.
    return unreachable(std::to_string(static_cast<int>(e.code)) + " " + e.description);
  } catch (const std::exception& e) {
    return BVError(code::kNetwork, e.what());
  } catch (...) {
    return BVError(code::kNetwork, "Unknown error.");
  }
}

}  // namespace bv::net_errors
