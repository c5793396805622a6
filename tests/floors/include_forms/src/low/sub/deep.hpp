// A nested file of the lower floor reaching up from one folder deeper.
#pragma once
#include "../../high/top.hpp"
