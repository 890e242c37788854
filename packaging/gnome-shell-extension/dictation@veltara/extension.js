// Exports the focused window's application on the session bus for veltara-dictation: GNOME
// Shell's own introspection interface answers only to privileged callers. Nothing but the
// focused window's application id, name and window id leaves the shell.
/* exported init */
const { Gio, Shell } = imports.gi;

const busName = 'org.veltara.Dictation.Shell';
const objectPath = '/org/veltara/Dictation/Focus';
const interfaceXml = `
<node>
  <interface name="org.veltara.Dictation.Focus">
    <method name="FocusedWindow">
      <arg type="s" direction="out" name="app_id"/>
      <arg type="s" direction="out" name="name"/>
      <arg type="t" direction="out" name="window"/>
    </method>
  </interface>
</node>`;

class Focus {
    FocusedWindow() {
        const window = global.display.focus_window;
        if (!window)
            return ['', '', 0];
        const app = Shell.WindowTracker.get_default().get_window_app(window);
        // The app_id a Wayland client gives itself, as the helper knows it from other desktops.
        let id = app ? app.get_id() : '';
        if (id.endsWith('.desktop'))
            id = id.slice(0, -'.desktop'.length);
        if (!id || id.startsWith('window:'))
            id = window.get_gtk_application_id() || window.get_wm_class() || '';
        const name = app ? app.get_name() : window.get_title() || '';
        return [id, name, window.get_id()];
    }
}

class Extension {
    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(interfaceXml, new Focus());
        this._exported.export(Gio.DBus.session, objectPath);
        this._name = Gio.bus_own_name_on_connection(Gio.DBus.session, busName,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        Gio.bus_unown_name(this._name);
        this._exported.unexport();
        this._exported = null;
    }
}

function init() {
    return new Extension();
}
