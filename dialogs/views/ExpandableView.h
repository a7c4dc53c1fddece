#pragma once

#include <QCheckBox>
#include <QWidget>

#include "controllers/ExpandableViewController.h"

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
  // The soft-keyboard switch (text id 2003), for the dialog to place in its middle box.
  QCheckBox* keyboardSwitch() const { return switch_; }
  // The panel of the controller's keyboard, created on first use.
  SoftKeyboardView* keyboardPanel();

  // Brings the window up in front, centred on its screen the first time, above other
  // windows, with the keyboard focus.
  void present();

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
};
