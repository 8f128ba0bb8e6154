#pragma once

// The application's reverse-DNS identifier: queue labels, settings scope, desktop file id.
inline constexpr char kApplicationIdentifier[] = "fr.zaderoviva.ZaderoviVA";
inline constexpr char kApplicationName[] = "ZaderoviVA";
