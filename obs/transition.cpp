#include "obs/transition.h"

namespace qvobs {

void RegisterTransition() {}

} // namespace qvobs
