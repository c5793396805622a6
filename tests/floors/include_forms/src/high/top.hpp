// The upper floor: every form of an include of the floor below is allowed.
#pragma once
#include <string>
#include "low/base.hpp"
#include <low/base.hpp>
#include "../low/base.hpp"
#include "./../low/sub/../base.hpp"
#include "stray/loose.hpp"
inline constexpr int kTop = kBase + 1;
