// Between the service's control handler and the session host: the handler passes each
// session-change control on to whoever listens (nobody until the host watches).
#pragma once

#include <functional>

#include "platform/sessions.h"

namespace platform {

void setServiceSessionListener(std::function<void(SessionChange)> fn);
// Called by the control handler for each SERVICE_CONTROL_SESSIONCHANGE.
void serviceSessionChanged(SessionChange c);

}  // namespace platform
