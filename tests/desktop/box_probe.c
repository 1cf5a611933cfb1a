// A GTK module that the desktop tests load into the real program (GTK_MODULES): it writes the
// labels of the OK and Cancel buttons of every message box that shows to $VLD_TEST_BOX_LOG, one line
// per box, so a test can read what the user is offered.
#include <gtk/gtk.h>
#include <stdio.h>

static char const* label_for(GtkDialog* dialog, gint response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    if (!button || !GTK_IS_BUTTON(button)) return "";
    char const* label = gtk_button_get_label(GTK_BUTTON(button));
    return label ? label : "";
}

static gboolean look(gpointer unused) {
    (void)unused;
    char const* path = g_getenv("VLD_TEST_BOX_LOG");
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_mapped(widget)) continue;
        if (g_object_get_data(G_OBJECT(widget), "vld-seen")) continue;
        g_object_set_data(G_OBJECT(widget), "vld-seen", GINT_TO_POINTER(1));
        FILE* f = path ? fopen(path, "a") : NULL;
        if (!f) continue;
        fprintf(f, "ok=%s|cancel=%s\n", label_for(GTK_DIALOG(widget), GTK_RESPONSE_OK),
                label_for(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL));
        fclose(f);
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
}

G_MODULE_EXPORT void gtk_module_init(gint* argc, gchar*** argv) {
    (void)argc;
    (void)argv;
    g_timeout_add(100, look, NULL);
}
