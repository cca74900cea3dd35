#pragma once

// The embedded web-UI asset table lives with the shell's application code.

#include "app/web_assets.hpp"
