#pragma once

#include <QString>

// Descriptions of an `errno` value, in one place.

// Ours, in French, for the messages the user reads (a child that cannot be launched or written
// to); an unusual number is shown as a number. EPIPE and ETIMEDOUT describe a child program.
QString userErrorText(int error);

// The C library's description, in the user's language where it has one.
QString systemErrorText(int error);
