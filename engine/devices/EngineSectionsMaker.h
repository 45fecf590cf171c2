#pragma once
// The engine's top floor knows the class of every section a core owns: whoever creates a core
// hands it this floor's maker (kEngineSectionsMaker).
#include "engine/core/EngineSections.h"

// A core's sections, made for that core.
CEngineSections MakeEngineSections(CVESKCore& core);
// The footprint report of the engine's classes (FootprintReport.h).
void PrintEngineFootprint();

inline constexpr CEngineSectionsMaker kEngineSectionsMaker{&MakeEngineSections, &PrintEngineFootprint};
