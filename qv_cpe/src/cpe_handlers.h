// The parameter handlers a data model file can name, grouped by area. Each
// is bound by its own name through the table in cpe_data.cpp; a handler
// whose area is not built yet is a stub there (see cpe_data.h).
//
// Contracts (every handler runs on the engine's session thread):
// - getter (engine, 1-based node id, parameter name): answers one value
//   through a value writer (cwmp/mem.h) and returns 0, or sends a fault and
//   returns -1;
// - setter (..., value): writes without committing and returns 1 when the
//   change needs a reboot, 0 when not, -1 after a fault;
// - exists (engine, id of the table's "{i}" node, name): 1 or 0;
// - instance number (engine, table id, name, n): the n-th instance number,
//   0 past the last;
// - add (engine, table id, name): the new instance number, 0 on failure;
// - delete (engine, table id, name): below 0 on failure.
#pragma once

#include "cwmp/cwmp.h"

#include <cstdint>

namespace cpe {

using cwmp::cwmp_engine;

// health checks: memory and process status
int get_mem_info(cwmp_engine* engine, uint16_t id, const char* name);
int get_cpu_info(cwmp_engine* engine, uint16_t id, const char* name);

// firmware upgrade rule and protocol
int get_upgrade_rule(cwmp_engine* engine, uint16_t id, const char* name);
int set_upgrade_rule(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_upgrade_via(cwmp_engine* engine, uint16_t id, const char* name);
int set_upgrade_via(cwmp_engine* engine, uint16_t id, const char* name, const char* value);

// device limits (Capabilities)
int get_max_profile_count(cwmp_engine* engine, uint16_t id, const char* name);
int get_max_line_count(cwmp_engine* engine, uint16_t id, const char* name);
int get_max_session_per_line(cwmp_engine* engine, uint16_t id, const char* name);
int get_max_session_count(cwmp_engine* engine, uint16_t id, const char* name);

// device information
int get_manufacturer(cwmp_engine* engine, uint16_t id, const char* name);
int get_manufacturer_oui(cwmp_engine* engine, uint16_t id, const char* name);
int get_prod_class(cwmp_engine* engine, uint16_t id, const char* name);
int get_hardware_version(cwmp_engine* engine, uint16_t id, const char* name);
int get_serial_number(cwmp_engine* engine, uint16_t id, const char* name);
int get_up_time(cwmp_engine* engine, uint16_t id, const char* name);
int get_device_status(cwmp_engine* engine, uint16_t id, const char* name);
int get_regions(cwmp_engine* engine, uint16_t id, const char* name);
int get_pstn_softswitch_over(cwmp_engine* engine, uint16_t id, const char* name);
int get_network_up_time(cwmp_engine* engine, uint16_t id, const char* name);
int get_total_bytes_received(cwmp_engine* engine, uint16_t id, const char* name);
int get_total_packets_received(cwmp_engine* engine, uint16_t id, const char* name);
int get_total_bytes_sent(cwmp_engine* engine, uint16_t id, const char* name);
int get_total_packets_sent(cwmp_engine* engine, uint16_t id, const char* name);

// network settings and time
int get_addressing_type(cwmp_engine* engine, uint16_t id, const char* name);
int set_addressing_type(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_addressing_type_v2(cwmp_engine* engine, uint16_t id, const char* name);
int get_lan_device_type(cwmp_engine* engine, uint16_t id, const char* name);
int get_nat_device_mode(cwmp_engine* engine, uint16_t id, const char* name);
int set_nat_device_mode(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_bandwidth(cwmp_engine* engine, uint16_t id, const char* name);
int set_bandwidth(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_prefer_internet_protocol(cwmp_engine* engine, uint16_t id, const char* name);
int set_perfer_internet_protocol(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_ip_address(cwmp_engine* engine, uint16_t id, const char* name);
int set_ip_address(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_subnet_mask(cwmp_engine* engine, uint16_t id, const char* name);
int set_subnet_mask(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_default_gateway(cwmp_engine* engine, uint16_t id, const char* name);
int set_default_gateway(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_mac_address(cwmp_engine* engine, uint16_t id, const char* name);
int set_dns_servers(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_preferred_dns_address(cwmp_engine* engine, uint16_t id, const char* name);
int set_preferred_dns_address(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int set_static_mode_dns_server(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_dns_servers(cwmp_engine* engine, uint16_t id, const char* name);
int get_cloned_mac_address(cwmp_engine* engine, uint16_t id, const char* name);
int set_cloned_mac_address(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_local_time_zone(cwmp_engine* engine, uint16_t id, const char* name);
int set_local_time_zone(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int set_selfdefinedtimezone_value(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_current_local_time(cwmp_engine* engine, uint16_t id, const char* name);

// management server and device settings
int get_syslog_level(cwmp_engine* engine, uint16_t id, const char* name);
int set_syslog_level(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_time_display_format(cwmp_engine* engine, uint16_t id, const char* name);
int set_time_display_format(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_headset_port(cwmp_engine* engine, uint16_t id, const char* name);
int set_headset_port(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_display_language(cwmp_engine* engine, uint16_t id, const char* name);
int set_display_language(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_auto_select_language(cwmp_engine* engine, uint16_t id, const char* name);
int set_auto_select_language(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_udp_conn_req_addr_notif_limit(cwmp_engine* engine, uint16_t id, const char* name);
int set_udp_conn_req_addr_notif_limit(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_periodic_inform_time(cwmp_engine* engine, uint16_t id, const char* name);
int set_periodic_inform_time(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_stun_enable(cwmp_engine* engine, uint16_t id, const char* name);
int set_stun_enable(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_stun_server_address(cwmp_engine* engine, uint16_t id, const char* name);
int set_stun_server_address(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_stun_server_port(cwmp_engine* engine, uint16_t id, const char* name);
int set_stun_server_port(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_acs_url(cwmp_engine* engine, uint16_t id, const char* name);
int get_connection_request_url(cwmp_engine* engine, uint16_t id, const char* name);
int get_login_value(cwmp_engine* engine, uint16_t id, const char* name);

// generic handlers
int get_pvalue(cwmp_engine* engine, uint16_t id, const char* name);
int set_pvalue(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_static_value(cwmp_engine* engine, uint16_t id, const char* name);
int cpe_special_spv(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_fault_code(cwmp_engine* engine, uint16_t id, const char* name);
int set_fault_code(cwmp_engine* engine, uint16_t id, const char* name, const char* value);

// voice profile and line tables
int is_object_exist(cwmp_engine* engine, uint16_t id, const char* name);
int get_voice_profile_num(cwmp_engine* engine, uint16_t id, const char* name, uint16_t n);
int get_line_instance_num(cwmp_engine* engine, uint16_t id, const char* name, uint16_t n);
int add_voice_profile(cwmp_engine* engine, uint16_t id, const char* name);
int add_line_instance(cwmp_engine* engine, uint16_t id, const char* name);
int del_voice_profile(cwmp_engine* engine, uint16_t id, const char* name);
int del_line_instance(cwmp_engine* engine, uint16_t id, const char* name);
int get_line_total_count(cwmp_engine* engine, uint16_t id, const char* name);
int get_voiceprofile_line_enable(cwmp_engine* engine, uint16_t id, const char* name);
int set_voiceprofile_line_enable(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int set_voiceprofile_enable(cwmp_engine* engine, uint16_t id, const char* name, const char* value);

// SIP settings
int get_proxy_server(cwmp_engine* engine, uint16_t id, const char* name);
int set_proxy_server(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_registrar_server(cwmp_engine* engine, uint16_t id, const char* name);
int set_registrar_server(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_outbound_proxy(cwmp_engine* engine, uint16_t id, const char* name);
int set_outbound_proxy(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_proxy_server_port(cwmp_engine* engine, uint16_t id, const char* name);
int set_proxy_server_port(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_registrar_server_port(cwmp_engine* engine, uint16_t id, const char* name);
int set_registrar_server_port(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_outbound_proxy_port(cwmp_engine* engine, uint16_t id, const char* name);
int set_outbound_proxy_port(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_proxy_server_transport(cwmp_engine* engine, uint16_t id, const char* name);
int set_proxy_server_transport(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_registrar_server_transport(cwmp_engine* engine, uint16_t id, const char* name);
int set_registrar_server_transport(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_useragent_transport(cwmp_engine* engine, uint16_t id, const char* name);
int set_useragent_transport(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int set_user_agent_transport(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_timerT1(cwmp_engine* engine, uint16_t id, const char* name);
int set_timerT1(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_timerT2(cwmp_engine* engine, uint16_t id, const char* name);
int set_timerT2(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_register_period(cwmp_engine* engine, uint16_t id, const char* name);
int set_register_period(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_uas_specify_refresher(cwmp_engine* engine, uint16_t id, const char* name);
int set_uas_specify_refresher(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_uac_specify_refresher(cwmp_engine* engine, uint16_t id, const char* name);
int set_uac_specify_refresher(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_dns_mode(cwmp_engine* engine, uint16_t id, const char* name);
int set_dns_mode(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_srtp_mode(cwmp_engine* engine, uint16_t id, const char* name);
int set_srtp_mode(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_user_is_phone(cwmp_engine* engine, uint16_t id, const char* name);
int set_user_is_phone(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_nat_traversal(cwmp_engine* engine, uint16_t id, const char* name);
int set_nat_traversal(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_sip_stun_enable(cwmp_engine* engine, uint16_t id, const char* name);
int set_sip_stun_enable(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_voiceprofile_enable(cwmp_engine* engine, uint16_t id, const char* name);
int set_singnaling_protocol(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int set_unsupport(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int reset_voice_profile(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_line_sip_uri(cwmp_engine* engine, uint16_t id, const char* name);
int get_voiceprofile_uri(cwmp_engine* engine, uint16_t id, const char* name);

// media, codecs and fax
int get_codec_name(cwmp_engine* engine, uint16_t id, const char* name);
int get_codec_bitrate(cwmp_engine* engine, uint16_t id, const char* name);
int get_codec_period(cwmp_engine* engine, uint16_t id, const char* name);
int get_codec_suppression(cwmp_engine* engine, uint16_t id, const char* name);
int get_entry_id(cwmp_engine* engine, uint16_t id, const char* name);
int get_codec(cwmp_engine* engine, uint16_t id, const char* name);
int get_bit_rate(cwmp_engine* engine, uint16_t id, const char* name);
int get_packetization_period(cwmp_engine* engine, uint16_t id, const char* name);
int set_packetization_period(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_silence_suppression(cwmp_engine* engine, uint16_t id, const char* name);
int set_silence_suppression(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_codec_list_enable(cwmp_engine* engine, uint16_t id, const char* name);
int set_codec_list_enable(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_codec_list_priority(cwmp_engine* engine, uint16_t id, const char* name);
int set_codec_list_priority(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_receive_codec(cwmp_engine* engine, uint16_t id, const char* name);
int get_transmit_codec(cwmp_engine* engine, uint16_t id, const char* name);
int get_using_audio_codec(cwmp_engine* engine, uint16_t id, const char* name);
int get_using_audio_bitrate(cwmp_engine* engine, uint16_t id, const char* name);
int get_using_audio_period(cwmp_engine* engine, uint16_t id, const char* name);
int get_dtmf_method(cwmp_engine* engine, uint16_t id, const char* name);
int set_dtmf_method(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_dtmf_method_g711(cwmp_engine* engine, uint16_t id, const char* name);
int set_dtmf_method_g711(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_fax_mode(cwmp_engine* engine, uint16_t id, const char* name);
int set_fax_mode(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_fax_tone_detection_mode(cwmp_engine* engine, uint16_t id, const char* name);
int set_fax_tone_detection_mode(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_jitter_buff_type(cwmp_engine* engine, uint16_t id, const char* name);
int set_jitter_buff_type(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_jitter_buff_length(cwmp_engine* engine, uint16_t id, const char* name);
int set_jitter_buff_length(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_ilbc_framesize(cwmp_engine* engine, uint16_t id, const char* name);
int set_ilbc_framesize(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_g723_encoding_rate(cwmp_engine* engine, uint16_t id, const char* name);
int set_g723_encoding_rate(cwmp_engine* engine, uint16_t id, const char* name, const char* value);

// line features and line state
int get_callerid_scheme(cwmp_engine* engine, uint16_t id, const char* name);
int set_callerid_scheme(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_slic_setting(cwmp_engine* engine, uint16_t id, const char* name);
int set_slic_setting(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_headset_gain(cwmp_engine* engine, uint16_t id, const char* name);
int set_headset_gain(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_call_log(cwmp_engine* engine, uint16_t id, const char* name);
int set_call_log(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_special_feature(cwmp_engine* engine, uint16_t id, const char* name);
int set_special_feature(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_feature_key(cwmp_engine* engine, uint16_t id, const char* name);
int set_feature_key(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_multilinekey_mode(cwmp_engine* engine, uint16_t id, const char* name);
int set_multilinekey_mode(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_linekey_mode(cwmp_engine* engine, uint16_t id, const char* name);
int set_linekey_mode(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_linekey_account(cwmp_engine* engine, uint16_t id, const char* name);
int set_linekey_account(cwmp_engine* engine, uint16_t id, const char* name, const char* value);
int get_line_callstate(cwmp_engine* engine, uint16_t id, const char* name);
int get_line_status(cwmp_engine* engine, uint16_t id, const char* name);
int get_session_value(cwmp_engine* engine, uint16_t id, const char* name);
int reset_line_stats(cwmp_engine* engine, uint16_t id, const char* name, const char* value);

} // namespace cpe
