/*
 * Defines the registration function with an empty body: calling it registers nothing.
 */
#include "VirtualPhoneProvider.h"

void registerVirtualPhoneProvider() {}
