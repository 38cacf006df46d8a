#pragma once
// Media-server settings; absent when voice is not configured.

#include "voice/voice.hpp"
