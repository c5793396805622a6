// The lower floor: every include below reaches the floor above, each in another form.
#pragma once
#include <vector>
#include "low/sub/deep.hpp"
#include "high/top.hpp"
#include <high/top.hpp>
#include "../high/top.hpp"
#include "./../high/top.hpp"
#include "../low/../high/top.hpp"
#include "../../src/high/top.hpp"
  #  include /* spaced */ <high/top.hpp>
%:include "../high/top.hpp"
#include_next <high/top.hpp>
#include "low/top_link.hpp"
#define TOP_HEADER "high/top.hpp"
#include TOP_HEADER
inline constexpr int kBase = 1;
