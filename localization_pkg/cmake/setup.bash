# Makes an install prefix of this repository usable the way a sourced ROS 2 workspace is: the
# ament index finds localization_pkg, the executables are on PATH and the Python module ukf is on
# PYTHONPATH.
_prefix="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export AMENT_PREFIX_PATH="${_prefix}${AMENT_PREFIX_PATH:+:${AMENT_PREFIX_PATH}}"
export PATH="${_prefix}/lib/localization_pkg:${_prefix}/bin${PATH:+:${PATH}}"
for _site in "${_prefix}"/lib/python3*/site-packages; do
  [ -d "${_site}" ] && export PYTHONPATH="${_site}${PYTHONPATH:+:${PYTHONPATH}}"
done
unset _prefix _site
