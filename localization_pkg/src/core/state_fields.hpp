// The state fields the node reads and writes by name: the vehicle models' pose and twist.
#pragma once

#include <string>

namespace localisation
{

inline const std::string kPosition3D = "Position3D";
inline const std::string kOrientation3D = "Orientation3D";
inline const std::string kVelocity3D = "Velocity3D";
inline const std::string kAngularVelocity3D = "AngularVelocity3D";

}  // namespace localisation
