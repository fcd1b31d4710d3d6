"""Starts the localisation node, as a process of its own or loaded into a component container.

    ros2 launch localization_pkg localisation.launch.py
    ros2 launch localization_pkg localisation.launch.py ukf_config:=/path/to/config.json
    ros2 launch localization_pkg localisation.launch.py \\
        params_file:=$(ros2 pkg prefix localization_pkg)/share/localization_pkg/config/ros_conventions.yaml
    ros2 launch localization_pkg localisation.launch.py fusion:=true \\
        imu_topic:=/imu/data vo_topic:=/camera/odom base_link_frame:=base_link \\
        publish_covariance:=true publish_tf:=true fusion_delay:=0.05
    ros2 launch localization_pkg localisation.launch.py namespace:=robot1 composable:=true \\
        encoder_vel_topic:=/base/encoder_vel set_pose_topic:=/initialpose log_level:=warn
    ros2 launch localization_pkg localisation.launch.py lifecycle:=true autostart:=false

Without arguments the node runs exactly as `ros2 run localization_pkg localization_node` does:
every parameter at the node's own default. A node parameter given here is passed to the node and
overrides the same parameter in params_file; one not given is left to params_file, then to the
node's default. A topic argument given as none (vo_topic:=none), or empty from a launch file that
includes this one, means no such input (`ros2 launch` itself refuses vo_topic:= as malformed; the
shell makes vo_topic:='' the same, so quote it twice: vo_topic:="''").
fusion:=true selects the package's configuration with the IMU and visual-odometry sensors (unless
ukf_config is given) and subscribes to imu_topic and vo_topic ("imu" and "vo" unless given; not
at all when given empty). Sensor frames other than base_link_frame are looked up on /tf and /tf_static: a
robot's description, or static_transform_publisher, must publish them.

Every node parameter is an argument of the same name (the package's parameters.json lists them).
Booleans take true/false, yes/no, on/off or 1/0, in any case; lists are given as YAML:
inputs:="[wheels, imu]" (each input's own parameters come from params_file).
"""

import json
import os

import yaml
from ament_index_python.packages import get_package_share_directory
from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument, OpaqueFunction
from launch.substitutions import LaunchConfiguration
from launch_ros.actions import ComposableNodeContainer, Node
from launch_ros.descriptions import ComposableNode

# The node's parameters, one launch argument each: the package's parameter table, installed beside
# this directory (and beside it in the source tree too).
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'parameters.json')
with open(TABLE, encoding='utf-8') as table:
    PARAMETERS = json.load(table)['parameters']
NOT_GIVEN = 'not given'


def is_topic(row):
    """The input topics: not given, or given empty (or none) for no input."""
    return row['type'] == 'string' and row['name'].endswith('_topic')


def described(row):
    if 'default_note' in row:
        default = row['default_note']
    elif row['type'] in ('string_array', 'double_array'):
        default = json.dumps(row['default'])
    elif row['type'] == 'bool':
        default = 'true' if row['default'] else 'false'
    else:
        default = str(row['default']) if row['default'] != '' else 'empty'
    unit = f', {row["unit"]}' if row['unit'] else ''
    return f'{row["description"]} (default: {default}{unit})'


# What the launch file itself takes.
LAUNCH = [
    ('namespace', '', 'Namespace of the node (and of its topics and services)'),
    ('params_file', '', 'YAML file of node parameters, such as the package\'s '
     'config/ros_conventions.yaml'),
    ('log_level', 'info', 'Least severity logged: debug, info, warn, error or fatal (warn '
     'silences the per-message lines)'),
    ('fusion', 'false', 'true: the IMU and visual-odometry configuration and topics'),
    ('encoder_vel_topic', 'encoder_vel', 'Topic of the wheel encoders\' TwistStamped'),
    ('set_pose_topic', 'set_pose', 'Topic of PoseWithCovarianceStamped that sets the pose '
     '(RViz publishes on initialpose)'),
    ('odometry_topic', 'odometry/filtered', 'Topic the estimate is published on'),
    ('composable', 'false', 'true: load the node into a component container'),
    ('lifecycle', 'false', 'true: the managed (lifecycle) node, for a lifecycle manager or '
     '`ros2 lifecycle set`'),
    ('autostart', 'true', 'With lifecycle: configure and activate at start-up (false: wait for '
     'the lifecycle manager)'),
    ('container', 'localisation_container', 'Name of the container started with composable'),
    ('use_intra_process_comms', 'false', 'With composable: intra-process communication (not '
     'with imu_topic, vo_topic, wheel_odom_topic or inputs, whose /tf_static listener it '
     'refuses)'),
]

TRUE = ('true', 'yes', 'on', '1')
FALSE = ('false', 'no', 'off', '0')


def text(context, name):
    return LaunchConfiguration(name).perform(context).strip()


def flag(context, name):
    value = text(context, name).lower()
    if value not in TRUE + FALSE:
        raise ValueError(f"launch argument '{name}' must be one of "
                         f"{', '.join(TRUE + FALSE)}, got '{value}'")
    return value in TRUE


def number(context, name):
    value = text(context, name)
    try:
        return float(value)
    except ValueError:
        raise ValueError(f"launch argument '{name}' must be a number, got '{value}'") from None


def topic(context, name):
    """A topic argument: None when not given, '' for no input (given empty, '', "" or none)."""
    value = text(context, name)
    if value == NOT_GIVEN:
        return None
    return '' if value in ("''", '""', 'none') else value


def listed(context, row):
    """A list argument, as YAML: inputs:="[wheels, imu]", datum:="[49.9, 8.9, 100.0]"."""
    name = row['name']
    value = text(context, name)
    try:
        items = yaml.safe_load(value)
    except yaml.YAMLError:
        items = None
    if not isinstance(items, list):
        raise ValueError(f"launch argument '{name}' must be a list such as [a, b], got '{value}'")
    if row['type'] == 'double_array':
        if not all(isinstance(i, (int, float)) and not isinstance(i, bool) for i in items):
            raise ValueError(f"launch argument '{name}' must be a list of numbers, got '{value}'")
        return [float(i) for i in items]
    return [str(i) for i in items]


def parameters(context):
    """The parameter files and the parameters given on the command line, in that order."""
    given = {}
    for row in PARAMETERS:
        name = row['name']
        if is_topic(row):
            if topic(context, name) is not None:
                given[name] = topic(context, name)
        elif not text(context, name):
            continue
        elif row['type'] == 'bool':
            given[name] = flag(context, name)
        elif row['type'] == 'double':
            given[name] = number(context, name)
        elif row['type'] == 'string':
            given[name] = text(context, name)
        else:
            given[name] = listed(context, row)
    if flag(context, 'fusion'):
        share = get_package_share_directory('localization_pkg')
        given.setdefault('ukf_config',
                         os.path.join(share, 'config', 'localisation_fusion_config.json'))
        given.setdefault('imu_topic', 'imu')
        given.setdefault('vo_topic', 'vo')
        if not given['imu_topic'] and given.get('imu_orientation', 'none') != 'none':
            raise ValueError("launch argument 'imu_orientation' needs an IMU, but imu_topic is "
                             "given empty")
    files = []
    params_file = text(context, 'params_file')
    if params_file:
        if not os.path.isfile(params_file):
            raise ValueError(f"launch argument 'params_file': no such file '{params_file}'")
        files.append(params_file)
    return files + ([given] if given else [])


def nodes(context):
    namespace = text(context, 'namespace')
    level = text(context, 'log_level').lower()
    if level not in ('debug', 'info', 'warn', 'error', 'fatal'):
        raise ValueError("launch argument 'log_level' must be one of debug, info, warn, error, "
                         f"fatal, got '{level}'")
    remappings = [('encoder_vel', text(context, 'encoder_vel_topic')),
                  ('set_pose', text(context, 'set_pose_topic')),
                  ('odometry/filtered', text(context, 'odometry_topic'))]
    params = parameters(context)
    managed = flag(context, 'lifecycle')
    if managed:
        params.append({'autostart': flag(context, 'autostart')})
    ros_args = ['--ros-args', '--log-level', level]
    if not flag(context, 'composable'):
        return [Node(
            package='localization_pkg',
            executable='localization_lifecycle_node' if managed else 'localization_node',
            name='localisation_node',
            namespace=namespace,
            output='screen',
            parameters=params,
            remappings=remappings,
            arguments=ros_args,
        )]
    return [ComposableNodeContainer(
        name=text(context, 'container'),
        namespace=namespace,
        package='rclcpp_components',
        executable='component_container',
        output='screen',
        arguments=ros_args,
        composable_node_descriptions=[ComposableNode(
            package='localization_pkg',
            plugin=('ZendrafellLocalisationLifecycleNode' if managed
                    else 'ZendrafellLocalisationNode'),
            name='localisation_node',
            namespace=namespace,
            parameters=params,
            remappings=remappings,
            extra_arguments=[{
                'use_intra_process_comms': flag(context, 'use_intra_process_comms')}],
        )],
    )]


def generate_launch_description():
    arguments = [DeclareLaunchArgument(row['name'],
                                       default_value=NOT_GIVEN if is_topic(row) else '',
                                       description=described(row))
                 for row in PARAMETERS]
    arguments += [DeclareLaunchArgument(name, default_value=default, description=description)
                  for name, default, description in LAUNCH]
    return LaunchDescription(arguments + [OpaqueFunction(function=nodes)])
