#pragma once

#include <QLoggingCategory>

// The virtual phones: the phone program's start, its failures and the restarts of its video
// stream. Information and above show unless turned off, e.g.
// QT_LOGGING_RULES="zaderoviva.virtualphone.info=false".
Q_DECLARE_LOGGING_CATEGORY(lcVirtualPhone)
