#pragma once

// A session bus configuration for tests: it listens in /tmp, lets every peer own names and talk to
// every other, and lists no service folders, so that nothing installed on the machine (a desktop
// portal, a tray watcher) is activated onto it and takes a name the test means to own.
inline constexpr char kIsolatedBusConfig[]
    = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
