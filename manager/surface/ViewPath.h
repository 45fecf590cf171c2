#pragma once
// The navigation path of a tab: which item is current at each depth level, recorded as steps
// that identify the items by their keys, so that the same drill-down can be replayed after the
// surface was rebuilt, and stored in four view slots to be recalled later. GUI thread only.
#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <vector>

class BaseSurfaceComponent;
class SurfaceContainer;
class SurfaceItem;

// One level of a path. Only the fields of the step's item type are used; the rest stay zero.
struct ViewPathStep {
    int32_t itemType = 0;
    // Device (type 1).
    uint16_t deviceMajor = 0;
    uint16_t deviceMinor = 0;
    uint32_t deviceSerial = 0;
    uint16_t deviceSubIndex = 0;
    // Input (5) and outputs.
    uint16_t index = 0;
    // Parameter (8).
    uint32_t paramKey1 = 0;
    uint16_t paramKey2 = 0;
    uint16_t paramKey3 = 0;
    uint16_t paramKey4 = 0;
    // Controller (14).
    uint16_t controller1 = 0;
    uint16_t controller2 = 0;
    uint16_t controller3 = 0;
    juce::String text;
};

class ViewPath {
public:
    static constexpr int kSlotCount = 4;
    using Path = std::vector<ViewPathStep>;

    // Whether items of this type are recorded in a path (devices, inputs, parameters,
    // controllers and outputs).
    static bool IsPathType(int type);
    // The step that describes the item: its type and its keys.
    static ViewPathStep DescribeItem(const BaseSurfaceComponent& item);
    static bool StepMatches(const BaseSurfaceComponent& item, const ViewPathStep& step);
    // Without an item, the first step; with one, the step after the first step it matches.
    // Null when there is none.
    static const ViewPathStep* NextStep(const Path& path, const BaseSurfaceComponent* item);

    // Cuts the current path to the item's depth and, for a recorded type, appends its step.
    void BuildViewPath(const BaseSurfaceComponent& item);
    void Truncate(size_t count);

    // One step of a replay from `item` (null: the surface's selected item, or the top level when
    // nothing is selected): selects the first candidate that matches the next step. Without a
    // next step the replay is over. Returns the item selected, or null.
    BaseSurfaceComponent* FollowViewPath(SurfaceContainer& surface, SurfaceItem* item = nullptr);
    // When no replay runs, replays the current path (items coming back after a refresh).
    void RestoreViewPath();
    void EndReplay() { replay.clear(); }
    bool IsReplaying() const { return !replay.empty(); }

    // Slot i (0..3) becomes a copy of the current path; other indexes are ignored.
    void SaveSlot(int i);
    // The replay path becomes a copy of slot i, or of the current path for any other index.
    void LoadSlot(int i);

    const Path& GetCurrentPath() const { return current; }
    const Path& GetReplayPath() const { return replay; }
    const Path& GetSlot(int i) const { return slots[(size_t)juce::jlimit(0, kSlotCount - 1, i)]; }

private:
    Path current;
    Path replay;
    std::array<Path, kSlotCount> slots;
};
