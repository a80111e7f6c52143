#include "panel/offer_provider.h"

#include <memory>
#include <utility>

// GObject's type macros carry C-style casts; they are kept inside this one file.
G_BEGIN_DECLS
#define BV_TYPE_OFFER_PROVIDER (bv_offer_provider_get_type())
G_DECLARE_FINAL_TYPE(BvOfferProvider, bv_offer_provider, BV, OFFER_PROVIDER, GdkContentProvider)
G_END_DECLS

namespace {

struct OfferData {
  std::map<std::string, std::string> types;
  std::function<void(const std::string&)> written;
};

}  // namespace

struct _BvOfferProvider {
  GdkContentProvider parent_instance;
  OfferData* data;
};

G_DEFINE_TYPE(BvOfferProvider, bv_offer_provider, GDK_TYPE_CONTENT_PROVIDER)

namespace {

GdkContentFormats* offerFormats(GdkContentProvider* provider) {
  GdkContentFormatsBuilder* builder = gdk_content_formats_builder_new();
  for (const auto& [type, text] : BV_OFFER_PROVIDER(provider)->data->types) {
    gdk_content_formats_builder_add_mime_type(builder, type.c_str());
  }
  return gdk_content_formats_builder_free_to_formats(builder);
}

void bytesWritten(GObject* stream, GAsyncResult* result, gpointer taskPointer) {
  GTask* task = G_TASK(taskPointer);
  GError* error = nullptr;
  if (g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &error)) {
    g_task_return_boolean(task, TRUE);
  } else {
    g_task_return_error(task, error);
  }
  g_object_unref(task);
}

void writeOffer(GdkContentProvider* provider, const char* mimeType, GOutputStream* stream,
                int priority, GCancellable* cancellable, GAsyncReadyCallback callback,
                gpointer userData) {
  GTask* task = g_task_new(provider, cancellable, callback, userData);
  g_task_set_priority(task, priority);
  OfferData* data = BV_OFFER_PROVIDER(provider)->data;
  auto entry = data->types.find(mimeType);
  if (entry == data->types.end()) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                            "This offer holds no data of type %s", mimeType);
    g_object_unref(task);
    return;
  }
  // The text becomes bytes only now, once per request; the task keeps them alive for the write.
  GBytes* bytes = g_bytes_new(entry->second.data(), entry->second.size());
  g_task_set_task_data(task, bytes, reinterpret_cast<GDestroyNotify>(g_bytes_unref));
  if (data->written) data->written(entry->first);
  gsize size = 0;
  const void* start = g_bytes_get_data(bytes, &size);
  // Straight onto GTK's stream, asynchronously, and never wrapped or closed here: GTK's X11
  // selection stream blocks a synchronous write or close until the paster asks for the next
  // piece, which only the main loop can read.
  g_output_stream_write_all_async(stream, start, size, priority, cancellable, bytesWritten, task);
}

gboolean finishWrite(GdkContentProvider*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

void finalizeOffer(GObject* object) {
  delete BV_OFFER_PROVIDER(object)->data;
  G_OBJECT_CLASS(bv_offer_provider_parent_class)->finalize(object);
}

}  // namespace

static void bv_offer_provider_class_init(BvOfferProviderClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalizeOffer;
  GdkContentProviderClass* provider = GDK_CONTENT_PROVIDER_CLASS(klass);
  provider->ref_formats = offerFormats;
  provider->write_mime_type_async = writeOffer;
  provider->write_mime_type_finish = finishWrite;
}

static void bv_offer_provider_init(BvOfferProvider* self) { self->data = new OfferData(); }

namespace bv {

GObjectPtr<GdkContentProvider> newOfferProvider(
    std::map<std::string, std::string> types,
    std::function<void(const std::string& type)> written) {
  auto* provider = BV_OFFER_PROVIDER(g_object_new(BV_TYPE_OFFER_PROVIDER, nullptr));
  provider->data->types = std::move(types);
  provider->data->written = std::move(written);
  return GObjectPtr<GdkContentProvider>(GDK_CONTENT_PROVIDER(provider));
}

}  // namespace bv
