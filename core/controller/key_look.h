// How a key of either deck looks and reads: the item's picture from the theme's renderer, dimmed with a banner
// while the server is not connected, and the description a tool tip and a screen reader give. Plain functions,
// GUI thread (they draw with QPainter).
#pragma once

#include "core/controller/controller_view.h"
#include "core/state_types.h"

#include <QImage>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keyvane {

class ImageRenderer;
class StyleSource;

// The banner text of a key whose state is only the last one known.
inline constexpr const char* OFFLINE_BANNER = "OFFLINE";

// Dims `image` towards grey (the theme's colours stay recognisable) and draws the offline banner across its foot.
QImage offline_look(const QImage& image, const ImageRenderer& renderer);

QImage antenna_image(const ImageRenderer& renderer, const AntennaConfig& config, const AntennaState& state, bool live);
QImage function_image(const ImageRenderer& renderer, const FunctionConfig& config, const FunctionState& state,
                      bool live);

// "Beverage North - receive only - RX": the long name (or the short one), what the item is, what it does now.
QString antenna_description(const AntennaConfig& config, const AntennaState& state, bool live);
QString function_description(const FunctionConfig& config, const FunctionState& state, bool live);

// The key states whose theme style cannot be drawn (a bad colour, a gradient of one colour, a part of the wrong
// kind): each is drawn in the plain fallback look instead. Empty for a theme without such errors.
std::vector<std::string> unusable_theme_styles(const std::shared_ptr<const StyleSource>& theme);

// A click that cannot depend on the switch's answer to an earlier one goes out at once: ordinary antennas and
// momentary functions. Additive antennas and toggles wait whether a second click follows.
KeyClickMode antenna_click_mode(const AntennaConfig& config);
KeyClickMode function_click_mode(const FunctionConfig& config);

} // namespace keyvane
