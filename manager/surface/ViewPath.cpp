/*
 * Records and replays drill-down navigation as lists of steps keyed by item identity rather than
 * by object. BuildViewPath keeps `current` in step with selection depth; RestoreViewPath or
 * LoadSlot copies a path into `replay`, and each FollowViewPath call then selects the child
 * matching the next step, until no step follows and the replay clears.
 */
#include "manager/surface/ViewPath.h"

#include "manager/surface/BaseSurfaceComponent.h"
#include "manager/surface/SurfaceContainer.h"

bool ViewPath::IsPathType(int type)
{
    return type == SurfaceItemType::kDevice || type == SurfaceItemType::kInput ||
           type == SurfaceItemType::kParameter || type == SurfaceItemType::kController ||
           SurfaceItemType::IsOutput(type);
}

ViewPathStep ViewPath::DescribeItem(const BaseSurfaceComponent& item)
{
    ViewPathStep step;
    step.itemType = item.GetType();
    item.FillPathStep(step);
    // Set again after FillPathStep so the step always carries the item's own type, whatever
    // FillPathStep wrote.
    step.itemType = item.GetType();
    return step;
}

bool ViewPath::StepMatches(const BaseSurfaceComponent& item, const ViewPathStep& step)
{
    const int type = item.GetType();
    // Types that differ never match, and a type with no key comparison below never matches either.
    if (type != step.itemType)
        return false;
    const ViewPathStep s = DescribeItem(item);
    if (type == SurfaceItemType::kDevice)
        return s.deviceMajor == step.deviceMajor && s.deviceMinor == step.deviceMinor &&
               s.deviceSerial == step.deviceSerial && s.deviceSubIndex == step.deviceSubIndex;
    if (type == SurfaceItemType::kInput || SurfaceItemType::IsOutput(type))
        return s.index == step.index;
    if (type == SurfaceItemType::kParameter)
        return s.paramKey1 == step.paramKey1 && s.paramKey2 == step.paramKey2 && s.paramKey3 == step.paramKey3 &&
               s.paramKey4 == step.paramKey4;
    if (type == SurfaceItemType::kController)
        return s.controller1 == step.controller1 && s.controller2 == step.controller2 &&
               s.controller3 == step.controller3;
    return false;
}

const ViewPathStep* ViewPath::NextStep(const Path& path, const BaseSurfaceComponent* item)
{
    if (!item)
        return path.empty() ? nullptr : &path.front();
    // Example: for steps A, B, C an item matching B yields C, and one matching C yields null,
    // which ends the replay.
    for (size_t i = 0; i < path.size(); ++i)
        if (StepMatches(*item, path[i]))
            return i + 1 < path.size() ? &path[i + 1] : nullptr;
    return nullptr;
}

void ViewPath::Truncate(size_t count)
{
    if (current.size() > count)
        current.resize(count);
}

void ViewPath::BuildViewPath(const BaseSurfaceComponent& item)
{
    // Entering depth 2 with three recorded steps cuts to two, then appends a third; an item of a
    // type that is not recorded only cuts.
    Truncate(item.GetDepth());
    if (IsPathType(item.GetType()))
        current.push_back(DescribeItem(item));
}

BaseSurfaceComponent* ViewPath::FollowViewPath(SurfaceContainer& surface, SurfaceItem* item)
{
    if (!item)
        item = surface.GetSelectedItem();
    const ViewPathStep* step = nullptr;
    // A selection that is not a BaseSurfaceComponent leaves step null, which ends the replay.
    if (!item)
        step = NextStep(replay, nullptr);
    else if (auto* from = dynamic_cast<BaseSurfaceComponent*>(item))
        step = NextStep(replay, from);
    if (!step) {
        replay.clear();
        return nullptr;
    }
    const ViewPathStep wanted = *step; // selecting may change the paths
    // Only direct children of the start item, or top-level items when there is none, are searched,
    // in sibling order; with no match the replay is kept and null returned.
    for (SurfaceItem* c = item ? item->GetFirstChild() : surface.GetFirstItem(); c; c = c->GetNextSibling()) {
        auto* candidate = dynamic_cast<BaseSurfaceComponent*>(c);
        if (candidate && StepMatches(*candidate, wanted)) {
            // Each step of a replay comes into view with the steps before it.
            surface.ScrollPathIntoView(candidate);
            candidate->Select(true);
            return candidate;
        }
    }
    return nullptr;
}

void ViewPath::RestoreViewPath()
{
    if (replay.empty())
        replay = current;
}

void ViewPath::SaveSlot(int i)
{
    if (i >= 0 && i < kSlotCount)
        slots[(size_t)i] = current;
}

void ViewPath::LoadSlot(int i)
{
    replay = (i >= 0 && i < kSlotCount) ? slots[(size_t)i] : current;
}
