// Skin images on screens of scale 2: a picture with twice the pixels ("<name>@2x.png") is
// preferred when it exists and is drawn into the same box as the plain one.

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gui/platform/container.h"
#include "gui/platform/dialog_builder.h"
#include "gui/platform/paint_manager.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace DuiLib;

constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kBlue = 0xFF0000FF;
constexpr uint32_t kGreen = 0xFF00FF00;
constexpr uint32_t kYellow = 0xFFFFFF00;
constexpr uint32_t kWhite = 0xFFFFFFFF;

void WritePng(const std::string& path, int size, uint32_t argb) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                       (argb & 0xFF) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

class HiDpiImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePng(Path("pic.png"), 20, kRed);
    WritePng(Path("pic@2x.png"), 40, kBlue);
    WritePng(Path("plain.png"), 20, kGreen);
    manager_.SetResourcePath(temp_.path().string());
    CDialogBuilder builder;
    // Two 20 x 20 boxes side by side in a 60 x 20 window; the rest stays white.
    CControlUI* root = builder.CreateFromText(
        R"(<Window size="60,20"><HorizontalLayout>
             <Control name="pic" width="20" height="20" bkimage="pic.png"/>
             <Control name="plain" width="20" height="20" bkimage="plain.png"/>
             <Control/>
           </HorizontalLayout></Window>)",
        &manager_);
    ASSERT_NE(root, nullptr) << builder.GetError();
    manager_.AttachDialog(root);
  }

  std::string Path(const std::string& name) { return (temp_.path() / name).string(); }

  // Paints the window on a surface of `scale` device pixels per layout pixel and reads the
  // device pixel under the layout point (x, y).
  struct Picture {
    cairo_surface_t* surface;
    int scale;
    uint32_t At(double x, double y) const {
      const int px = static_cast<int>(x * scale);
      const int py = static_cast<int>(y * scale);
      const unsigned char* row =
          cairo_image_surface_get_data(surface) + py * cairo_image_surface_get_stride(surface);
      return reinterpret_cast<const uint32_t*>(row)[px];
    }
  };
  Picture Paint(int scale) {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 60 * scale, 20 * scale);
    cairo_surface_set_device_scale(surface_, scale, scale);
    cairo_t* cr = cairo_create(surface_);
    manager_.Render(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
    return Picture{surface_, scale};
  }

  void TearDown() override {
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
  }

  ombreltest::TempDir temp_;
  CPaintManagerUI manager_;
  cairo_surface_t* surface_ = nullptr;
};

TEST_F(HiDpiImageTest, TheDoubleSizedPictureFillsTheSameBoxOnlyOnScreensOfScaleTwoOrMore) {
  struct Case {
    int scale;
    uint32_t pic;  // what the box with a "@2x" picture beside its file shows
  };
  for (const Case& c : {Case{1, kRed}, Case{2, kBlue}, Case{3, kBlue}, Case{1, kRed}}) {
    SCOPED_TRACE(c.scale);
    const Picture picture = Paint(c.scale);
    // The whole box and nothing beyond it, whichever picture fills it.
    for (double x : {1.0, 10.0, 19.0}) EXPECT_EQ(picture.At(x, 10), c.pic) << x;
    EXPECT_EQ(picture.At(10, 1), c.pic);
    EXPECT_EQ(picture.At(10, 19), c.pic);
    // A picture without a "@2x" file is drawn from its own file at every scale.
    EXPECT_EQ(picture.At(30, 10), kGreen);
    EXPECT_EQ(picture.At(50, 10), kWhite);
  }
  ASSERT_NE(manager_.GetImage("pic.png", 2), nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(manager_.GetImage("pic.png", 2)), 40);
  EXPECT_EQ(gdk_pixbuf_get_width(manager_.GetImage("pic.png", 1)), 20);
  // A headless manager has no screen: scale 1.
  EXPECT_EQ(manager_.GetScaleFactor(), 1);
  EXPECT_EQ(manager_.GetImage("pic.png"), manager_.GetImage("pic.png", 1));
}

TEST_F(HiDpiImageTest, ForgettingAnImageRereadsBothSizes) {
  Paint(2);
  Paint(1);
  // New pictures on disk are not seen while the loaded ones are kept...
  WritePng(Path("pic@2x.png"), 40, kYellow);
  WritePng(Path("plain@2x.png"), 40, kYellow);
  EXPECT_EQ(Paint(2).At(10, 10), kBlue);
  EXPECT_EQ(Paint(2).At(30, 10), kGreen);
  // ...and are once the layer is told to forget them, "@2x" files that appeared since too.
  manager_.RemoveImage("pic.png");
  manager_.RemoveImage("plain.png");
  const Picture picture = Paint(2);
  EXPECT_EQ(picture.At(10, 10), kYellow);
  EXPECT_EQ(picture.At(30, 10), kYellow);
  EXPECT_EQ(Paint(1).At(30, 10), kGreen);
}

// A missing picture is looked for once, not at every paint, until it is set again: on a
// control of the window, or on a control built before it joins the window (a row rebuilt after
// its picture's download ended).
TEST_F(HiDpiImageTest, AMissingPictureIsRememberedUntilItIsSetAgain) {
  CControlUI* late = manager_.FindControl("plain");
  ASSERT_NE(late, nullptr);
  late->SetBkImage("late.png");
  EXPECT_EQ(Paint(1).At(30, 10), kWhite);
  WritePng(Path("late.png"), 20, kYellow);
  EXPECT_EQ(Paint(1).At(30, 10), kWhite) << "looked for again at a paint";
  late->SetBkImage("late.png");
  EXPECT_EQ(Paint(1).At(30, 10), kYellow);

  CControlUI* pic = manager_.FindControl("pic");
  pic->SetBkImage("later.png");
  EXPECT_EQ(Paint(1).At(10, 10), kWhite);
  WritePng(Path("later.png"), 20, kGreen);
  auto* container = static_cast<CContainerUI*>(pic->GetParent());
  ASSERT_TRUE(container->Remove(pic));
  auto* rebuilt = new CControlUI;
  rebuilt->SetFixedWidth(20);
  rebuilt->SetFixedHeight(20);
  rebuilt->SetBkImage("later.png");
  ASSERT_TRUE(container->AddAt(rebuilt, 0));
  EXPECT_EQ(Paint(1).At(10, 10), kGreen);
}

}  // namespace
