#include "data_control.h"

#include "backend.h"

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

namespace desktop::wayland::data_control {

namespace {

const Events* events = nullptr;

bool useExt() {
    return globals().extDataControl != nullptr;
}

template <class Offer> void offerOffer(void*, Offer* offer, const char* type) {
    events->offer(offer, type);
}
template <class Source> void sourceSend(void*, Source* source, const char* type, std::int32_t fd) {
    events->send(source, type, fd);
}
template <class Source> void sourceCancelled(void*, Source* source) {
    events->cancelled(source);
}

const zwlr_data_control_offer_v1_listener wlrOfferListener{offerOffer<zwlr_data_control_offer_v1>};
const ext_data_control_offer_v1_listener extOfferListener{offerOffer<ext_data_control_offer_v1>};
const zwlr_data_control_source_v1_listener wlrSourceListener{
    sourceSend<zwlr_data_control_source_v1>, sourceCancelled<zwlr_data_control_source_v1>};
const ext_data_control_source_v1_listener extSourceListener{
    sourceSend<ext_data_control_source_v1>, sourceCancelled<ext_data_control_source_v1>};

template <class Device, class Offer> void deviceDataOffer(void*, Device*, Offer* offer) {
    if (useExt()) {
        ext_data_control_offer_v1_add_listener(reinterpret_cast<ext_data_control_offer_v1*>(offer),
                                               &extOfferListener, nullptr);
    } else {
        zwlr_data_control_offer_v1_add_listener(
            reinterpret_cast<zwlr_data_control_offer_v1*>(offer), &wlrOfferListener, nullptr);
    }
    events->dataOffer(offer);
}
template <class Device, class Offer> void deviceSelection(void*, Device*, Offer* offer) {
    events->selection(offer, false);
}
template <class Device> void deviceFinished(void*, Device*) {
    events->finished();
}
template <class Device, class Offer> void devicePrimary(void*, Device*, Offer* offer) {
    events->selection(offer, true);
}

const zwlr_data_control_device_v1_listener wlrDeviceListener{
    deviceDataOffer<zwlr_data_control_device_v1, zwlr_data_control_offer_v1>,
    deviceSelection<zwlr_data_control_device_v1, zwlr_data_control_offer_v1>,
    deviceFinished<zwlr_data_control_device_v1>,
    devicePrimary<zwlr_data_control_device_v1, zwlr_data_control_offer_v1>};
const ext_data_control_device_v1_listener extDeviceListener{
    deviceDataOffer<ext_data_control_device_v1, ext_data_control_offer_v1>,
    deviceSelection<ext_data_control_device_v1, ext_data_control_offer_v1>,
    deviceFinished<ext_data_control_device_v1>,
    devicePrimary<ext_data_control_device_v1, ext_data_control_offer_v1>};

} // namespace

void* createDevice(const Events& handlers) {
    Globals& bound = globals();
    if (bound.seat == nullptr ||
        (bound.extDataControl == nullptr && bound.wlrDataControl == nullptr)) {
        return nullptr;
    }
    events = &handlers;
    if (useExt()) {
        auto* device = ext_data_control_manager_v1_get_data_device(
            static_cast<ext_data_control_manager_v1*>(bound.extDataControl), bound.seat);
        ext_data_control_device_v1_add_listener(device, &extDeviceListener, nullptr);
        return device;
    }
    auto* device = zwlr_data_control_manager_v1_get_data_device(
        static_cast<zwlr_data_control_manager_v1*>(bound.wlrDataControl), bound.seat);
    zwlr_data_control_device_v1_add_listener(device, &wlrDeviceListener, nullptr);
    return device;
}

bool hasPrimary() {
    return useExt() || globals().wlrDataControlVersion >= 2;
}

void* createSource() {
    if (useExt()) {
        auto* source = ext_data_control_manager_v1_create_data_source(
            static_cast<ext_data_control_manager_v1*>(globals().extDataControl));
        ext_data_control_source_v1_add_listener(source, &extSourceListener, nullptr);
        return source;
    }
    auto* source = zwlr_data_control_manager_v1_create_data_source(
        static_cast<zwlr_data_control_manager_v1*>(globals().wlrDataControl));
    zwlr_data_control_source_v1_add_listener(source, &wlrSourceListener, nullptr);
    return source;
}

void sourceOffer(void* source, const std::string& type) {
    if (useExt()) {
        ext_data_control_source_v1_offer(static_cast<ext_data_control_source_v1*>(source),
                                         type.c_str());
    } else {
        zwlr_data_control_source_v1_offer(static_cast<zwlr_data_control_source_v1*>(source),
                                          type.c_str());
    }
}

void sourceDestroy(void* source) {
    if (useExt()) {
        ext_data_control_source_v1_destroy(static_cast<ext_data_control_source_v1*>(source));
    } else {
        zwlr_data_control_source_v1_destroy(static_cast<zwlr_data_control_source_v1*>(source));
    }
}

void setSelection(void* device, void* source, bool primary) {
    if (useExt()) {
        auto* d = static_cast<ext_data_control_device_v1*>(device);
        auto* s = static_cast<ext_data_control_source_v1*>(source);
        primary ? ext_data_control_device_v1_set_primary_selection(d, s)
                : ext_data_control_device_v1_set_selection(d, s);
    } else {
        auto* d = static_cast<zwlr_data_control_device_v1*>(device);
        auto* s = static_cast<zwlr_data_control_source_v1*>(source);
        primary ? zwlr_data_control_device_v1_set_primary_selection(d, s)
                : zwlr_data_control_device_v1_set_selection(d, s);
    }
}

void offerReceive(void* offer, const std::string& type, int fd) {
    if (useExt()) {
        ext_data_control_offer_v1_receive(static_cast<ext_data_control_offer_v1*>(offer),
                                          type.c_str(), fd);
    } else {
        zwlr_data_control_offer_v1_receive(static_cast<zwlr_data_control_offer_v1*>(offer),
                                           type.c_str(), fd);
    }
}

void offerDestroy(void* offer) {
    if (useExt()) {
        ext_data_control_offer_v1_destroy(static_cast<ext_data_control_offer_v1*>(offer));
    } else {
        zwlr_data_control_offer_v1_destroy(static_cast<zwlr_data_control_offer_v1*>(offer));
    }
}

} // namespace desktop::wayland::data_control
