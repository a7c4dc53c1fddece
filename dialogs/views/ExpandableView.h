#pragma once

#include <QCheckBox>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "controllers/ExpandableViewController.h"

class DesktopWindows;
class SoftKeyboardView;

// The window of a dialog controller: its upper part (the middle box, given by each
// dialog) pinned to the top, and below it, when the soft-keyboard switch is on, the
// keyboard panel. The controller decides the window's frame; this view applies it.
class ExpandableView : public QWidget, public ExpandableWindow {
 public:
  explicit ExpandableView(ExpandableViewController& controller, QWidget* parent = nullptr);
  ~ExpandableView() override;

  // Places the dialog's upper part; the window's height without the panel is its height.
  void setMiddleBox(QWidget* box, int minimumWidth = 0);
  QWidget* middleBox() const { return middleBox_; }
  // The token the window is for, named in its title (setDialogTitle).
  void setTokenName(const std::string& label) { controller_.setTokenName(label); }
  // The window's title: the dialog's own and the token's name.
  void setDialogTitle(const std::string& title);
  // The soft-keyboard switch (text id 2003), for the dialog to place in its middle box.
  QCheckBox* keyboardSwitch() const { return switch_; }
  // The panel of the controller's keyboard, created on first use.
  SoftKeyboardView* keyboardPanel();

  // Brings the window up in front, above other windows: the first time centred on its
  // screen, or beside the dialog windows already up (of any process) so that it covers
  // none. It takes the keyboard focus, unless it yields the focus and another dialog is up.
  void present();
  // Hides the window. If it had the focus, another dialog that is still up gets it, or else
  // the window that was active before this one came up, where a window manager runs.
  void withdraw();
  // For windows without input: another dialog that is up keeps the focus.
  void setYieldsFocus(bool yields) { yieldsFocus_ = yields; }

  // Where a window of the size goes on the screen so that it covers none of the frames
  // taken: the centre if that is free, else beside them, else a free step down and right
  // from the centre; the centre offset from the last frame when nothing is free.
  static QPoint PlaceBeside(const QRect& screen, const QSize& size, const std::vector<QRect>& taken);

  Frame WindowFrame() const override;
  Frame ScreenFrame() const override;
  void SetWindowFrame(const Frame& frame) override;
  void SetPanelShown(bool shown) override;
  void SetSwitchOn(bool on) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void PlaceChildren();

  ExpandableViewController& controller_;
  QWidget* middleBox_ = nullptr;
  int middleHeight_ = 0;
  SoftKeyboardView* panel_ = nullptr;
  QCheckBox* switch_ = nullptr;
  bool placed_ = false;
  bool yieldsFocus_ = false;
  std::unique_ptr<DesktopWindows> desktop_;
  uint32_t returnTo_ = 0;
};
