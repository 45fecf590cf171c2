// The items' embedded pictures: every one decodes at its size, each control type has a picture of
// its own, and the controller and parameter items pick theirs by the low twelve bits of their type.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/core/VESKCore.h"
#include "engine/remote/RemoteDevice.h"
#include "manager/guisupport/GuiTest.h"
#include "manager/link/TCPIPVESKCore.h"
#include "manager/surface/items/ControllerComponent.h"
#include "manager/surface/items/DeviceComponent.h"
#include "manager/surface/items/ItemArtwork.h"
#include "manager/surface/items/ItemMessages.h"
#include "manager/surface/items/ParamComponent.h"
#include "manager/surface/items/PortComponents.h"
#include "manager/tabs/connect/ConnectionComponent.h"

namespace {

// The codes that have a picture for controllers and parameters alike.
const uint16_t kControlTypes[] = {0x001, 0x002, 0x003, 0x004, 0x005, 0x007, 0x008,
                                  0x103, 0x201, 0x202, 0x404, 0x405, 0x408};

using ZTest::SameImage;

// True when every pixel is fully transparent; an image with no pixels also counts as blank.
bool Blank(const juce::Image& image)
{
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getAlpha() != 0)
                return false;
    return true;
}

// ASSERT_TRUE leaves only this helper on an invalid image, skipping the size and blank checks; the
// calling test carries on with its next picture.
void ExpectSize(const juce::Image& image, int w, int h, const char* what)
{
    ASSERT_TRUE(image.isValid()) << what;
    EXPECT_EQ(image.getWidth(), w) << what;
    EXPECT_EQ(image.getHeight(), h) << what;
    EXPECT_FALSE(Blank(image)) << what;
}

TEST(ItemArtworkTest, EveryPictureDecodesAtItsSize)
{
    using namespace ItemArtwork;
    // Walks the Icon enumeration from kDevice to kInput inclusive, treating its values as
    // contiguous.
    for (int icon = kDevice; icon <= kInput; ++icon)
        ExpectSize(GetIcon(Icon(icon)), kIconWidth, kIconHeight, "port icon");
    for (bool selected : {false, true}) {
        ExpectSize(GetDestinationsMark(selected), kMarkWidth, kMarkHeight, "destinations mark");
        ExpectSize(GetCountArrow(selected), kCountArrowSize, kCountArrowSize, "count arrow");
        ExpectSize(GetLinkDestination(selected), kLinkPictureSize, kLinkPictureSize, "link destination");
    }
    ExpectSize(GetLinkStart(), kLinkPictureSize, kLinkPictureSize, "link start");
    // The connector is a strip kConnectorWidth wide and one pixel high.
    ExpectSize(GetLinkConnector(), kConnectorWidth, 1, "link connector");
    // Each port icon is a picture of its own.
    for (int a = kDevice; a <= kInput; ++a)
        for (int b = a + 1; b <= kInput; ++b)
            EXPECT_FALSE(SameImage(GetIcon(Icon(a)), GetIcon(Icon(b)))) << a << " and " << b;
}

// For every listed code, setting the top four bits must not change the picture. For example,
// 0x3405 and 0xF405 both resolve to the 0x405 picture, for a controller and a parameter alike.
// Each new picture is compared with all earlier ones, so any two types sharing a picture fail.
TEST(ItemArtworkTest, ControlTypesPickTheirPicturesByTheLowTwelveBits)
{
    using namespace ItemArtwork;
    std::vector<juce::Image> seen;
    for (uint16_t code : kControlTypes) {
        const juce::Image controller = GetControllerIcon(code);
        ExpectSize(controller, kIconWidth, kIconHeight, "controller type");
        // The high bits do not count; parameters share the controllers' pictures.
        EXPECT_TRUE(SameImage(GetControllerIcon(uint16_t(0x3000 | code)), controller)) << code;
        EXPECT_TRUE(SameImage(GetParameterIcon(uint16_t(0xF000 | code)), controller)) << code;
        for (const juce::Image& other : seen)
            EXPECT_FALSE(SameImage(other, controller)) << "type 0x" << std::hex << code;
        seen.push_back(controller);
    }
    // Other codes: no controller picture; for a parameter the listed selector's own picture or
    // the default one, both unlike every control type's.
    for (uint16_t code : {0x000, 0x006, 0x009, 0x406, 0xFFF})
        EXPECT_FALSE(GetControllerIcon(code).isValid()) << code;
    // 0x406 is absent from kControlTypes, so a parameter of that type falls back to the default
    // picture; code 0 must give the same one.
    const juce::Image listed = GetParameterIcon(kListedSelectorType);
    const juce::Image plain = GetParameterIcon(0x406);
    ExpectSize(listed, kIconWidth, kIconHeight, "listed selector");
    ExpectSize(plain, kIconWidth, kIconHeight, "default parameter");
    EXPECT_TRUE(SameImage(GetParameterIcon(0), plain));
    EXPECT_FALSE(SameImage(listed, plain));
    for (const juce::Image& other : seen) {
        EXPECT_FALSE(SameImage(other, listed));
        EXPECT_FALSE(SameImage(other, plain));
    }
}

// The items on a tab: a controller or parameter item shows the picture of its type.
class TypedItemIconTest : public ::testing::Test {
protected:
    // Adds one identified device and an output item of controller kind to its right, for the
    // controller items below to hang under.
    TypedItemIconTest()
    {
        core = CTCPIPVESKCore::Create(1);
        tab = std::make_unique<ConnectionComponent>(core, false);
        tab->setSize(1200, 800);
        tab->Initialise();
        {
            CVESKCoreLock lock(*core);
            device = RemoteDevice::Create(core);
            device->device = {1, 0x40, 7, 0};
            device->name = ZVNS::UTF8String("Pad");
            device->allOutputFlags = 0x8000000D;
            device->state = RemoteDevice::kStateIdentified;
        }
        tab->PostMessage(new BaseMessage(ItemMessage::kDeviceFound, tab.get(), device));
        tab->DeliverPending();
        deviceItem = dynamic_cast<DeviceComponent*>(tab->GetFirstItem());
        output = new OutputComponent(*deviceItem, SurfaceItemType::kOutputController, 3, 0x00040000, {}, "Knobs", "",
                                     tab.get(), 0);
        output->AddToParent(deviceItem, SurfaceRelation::kRight, 8, 0, false);
    }
    // Same teardown order as setup in reverse: tab, then the device under the lock, then the core.
    ~TypedItemIconTest() override
    {
        tab.reset();
        {
            CVESKCoreLock lock(*core);
            ZVG::CTrashCanItem::Release(device);
        }
        core->Destroy();
    }

    CTCPIPVESKCore* core = nullptr;
    RemoteDevice* device = nullptr;
    std::unique_ptr<ConnectionComponent> tab;
    DeviceComponent* deviceItem = nullptr;
    OutputComponent* output = nullptr;
};

TEST_F(TypedItemIconTest, ControllerAndParameterItemsShowTheirTypesPicture)
{
    struct Case {
        uint16_t controllerType;
        bool hasIcon;
    };
    // Only the low twelve bits choose. 0x3001 maps to 0x001 and 0x1405 to 0x405, both with
    // pictures. 0x406 and 0x2006 (low bits 0x006) have none.
    for (const Case& c : {Case{0x3001, true}, Case{0x1405, true}, Case{0x406, false}, Case{0x2006, false}}) {
        ControllerInfo info;
        info.id.words[0] = c.controllerType;
        info.id.words[1] = 3;
        ControllerComponent item(*output, info, "Knob", tab.get());
        // Whether the item has a picture at all is judged by the icon image being valid.
        EXPECT_EQ(item.GetIcon().isValid(), c.hasIcon) << std::hex << c.controllerType;
        if (c.hasIcon) {
            EXPECT_TRUE(SameImage(item.GetIcon(), ItemArtwork::GetControllerIcon(c.controllerType)));
        }
        // The name starts right of the picture when there is one.
        EXPECT_EQ(item.GetTextLeft() > ItemArtwork::kIconWidth, c.hasIcon) << std::hex << c.controllerType;
    }

    struct ParamCase {
        const char* what;
        int form;
        uint16_t flags, typeCode;
        bool hasIcon;
    };
    // The form and flags can override the type code. A heading (text plus kFineMode) shows no
    // picture even though 0x008 has one. A disabled read-out keeps the 0x408 picture, and an
    // unknown text type still gets the default picture.
    const ParamCase params[] = {
        {"value", ParameterResult::kValue, 0, 0x001, true},
        {"listed selector", ParameterResult::kSelector, 0, 0x009, true},
        {"text of an unknown type", ParameterResult::kText, 0, 0x406, true},
        {"heading", ParameterResult::kText, ParameterResult::kFineMode, 0x008, false},
        {"read-only read-out", ParameterResult::kText, ParameterResult::kDisabled, 0x408, true},
    };
    for (const ParamCase& p : params) {
        ParameterResult r;
        r.form = p.form;
        r.flags = p.flags;
        r.typeCode = p.typeCode;
        r.name = "Param";
        // Built in senders mode with a default view, the same for every case, so only the result's
        // fields differ.
        ParamComponent item(r, deviceItem, ConnectionComponent::kModeSenders, ParamView(), tab.get());
        EXPECT_EQ(item.GetIcon().isValid(), p.hasIcon) << p.what;
        if (p.hasIcon) {
            EXPECT_TRUE(SameImage(item.GetIcon(), ItemArtwork::GetParameterIcon(p.typeCode))) << p.what;
        }
    }
}

} // namespace
